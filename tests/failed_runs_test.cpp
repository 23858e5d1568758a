// Failed, interrupted and killed runs, and what they leave on disk: the
// backup intact and byte for byte the same, the archive either as before or
// the complete new image, never partial, and no stray temporary file; a
// failed first run leaves the folder as it found it. The failures are made
// with POSIX process control (file-size limits, kills, signals, mounts,
// other users); Windows has its read-only attribute.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "output_file.h"
#include "test_support.h"
#include "vfs_builder.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <csignal>
#include <cstring>
#include <iostream>
#include <random>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace vfs_test;
namespace fs = std::filesystem;

#ifndef _WIN32

TEST(FailedRun, AWriteThatFailsPartWayLeavesTheArchiveAsItWas) {
    std::vector<std::string> contents;
    for (uint32_t k = 0; k < 4; ++k) contents.push_back(byte_pattern(50000, k));
    second_run s(canonical(files_in_sub(contents)), "old replacement", byte_pattern(70000, 99));
    const uint64_t size = s.new_image.size();
    // At least 4096 bytes, so that the tool's own messages still reach the
    // files that catch its output.
    for (const uint64_t limit : {uint64_t(4096), size / 2, size - 1}) {
        const std::string context = "file size limit " + std::to_string(limit);
        s.reset();
        const run_result r = run_tool_in_with(s.dir.path, {}, {.file_size_limit = limit});
        EXPECT_EQ(r.status, 1) << context;
        // The archive is written as it is built, so the run stops wherever
        // the limit is reached, after the lines printed so far.
        const std::string all_lines = lines_for("data.vfs", "Replacing /sub/f0.bin\n");
        EXPECT_TRUE(r.out.starts_with(blob_line) && all_lines.starts_with(r.out)) << context << ": " << r.out;
        EXPECT_TRUE(is_one_line(r.err)) << r.err;
        EXPECT_EQ(r.err.rfind("insert_into_vfs: data.vfs: cannot write ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(": File too large; the archive was left as it was\n"), std::string::npos) << r.err;
        s.expect_intact(false, context);
        EXPECT_EQ(temp_files_in(s.dir.path), std::vector<std::string>{}) << context;
    }
    s.reset();
    const run_result fits = run_tool_in_with(s.dir.path, {}, {.file_size_limit = size});
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_TRUE(read_file(s.dir / "data.vfs") == s.new_image);
}

TEST(FailedRun, AFullDiskIsAClearErrorAndLeavesTheArchiveAsItWas) {
    // A file system of its own, too small for the new archive: a tmpfs
    // mounted over a scratch folder (root only, and where mounting is
    // allowed).
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    std::vector<std::string> contents;
    for (uint32_t k = 0; k < 4; ++k) contents.push_back(byte_pattern(100000, k));
    const std::string backup = canonical(files_in_sub(contents));
    temp_dir dir;
    // Room for the tool (which runs beside the archives), the backup, and
    // half of the new archive.
    const uint64_t room = fs::file_size(INSERT_INTO_VFS_EXE) + backup.size() + backup.size() / 2 + 65536;
    const std::string options = "size=" + std::to_string(room);
    if (::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, options.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct unmount_at_end {
        const fs::path& path;
        ~unmount_at_end() { ::umount(path.c_str()); }
    } unmount{dir.path};
    write_file(dir / "data.vfs.original", backup);
    write_file(dir / "data.vfs", "the old archive");
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_one_line(r.err)) << r.err;
    EXPECT_EQ(r.err.rfind("insert_into_vfs: data.vfs: cannot write ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(": No space left on device; the archive was left as it was\n"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(dir / "data.vfs.original") == backup);
    EXPECT_EQ(read_file(dir / "data.vfs"), "the old archive");
    EXPECT_EQ(temp_files_in(dir.path), std::vector<std::string>{});
}

TEST(FailedRun, KilledAtRandomMomentsTheArchiveIsOldOrCompleteNew) {
    // About 16 MiB, so that writing the image takes a while.
    std::vector<std::string> contents;
    for (uint32_t k = 0; k < 8; ++k) contents.push_back(byte_pattern(2 << 20, k));
    second_run s(canonical(files_in_sub(contents)), byte_pattern(1 << 20, 1000), byte_pattern(1 << 20, 2000));
    ASSERT_NE(s.old_image, s.new_image);

    // The longest of three complete runs sets the range of kill times.
    std::chrono::microseconds full_run{0};
    for (int k = 0; k < 3; ++k) {
        s.reset();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(run_tool_in(s.dir.path).status, 0);
        full_run = std::max(full_run, std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start));
    }
    s.reset();

    std::mt19937 rng(12345);
    int killed_before_writing = 0, killed_while_writing = 0, killed_after_rename = 0, completed = 0;
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        run_options o;
        // Half of the kills fall anywhere in a run, half once this run's
        // temporary file exists, that is while the image is being written.
        const bool aimed = round % 2 == 1;
        const int64_t span = aimed ? full_run.count() / 10 : full_run.count() * 5 / 4;
        o.kill_after =
            std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(span, 1))(rng));
        const size_t temps_before = temp_files_in(s.dir.path).size();
        if (aimed) o.kill_trigger = [&] { return temp_files_in(s.dir.path).size() > temps_before; };
        const run_result r = run_tool_in_with(s.dir.path, {}, o);
        const std::string context = "round " + std::to_string(round) + ", kill after " +
                                    std::to_string(o.kill_after->count()) + " us" + (aimed ? " of writing" : "");
        ASSERT_TRUE(r.signal == SIGKILL || r.status == 0) << context << ": " << r.err;
        s.expect_intact(true, context);
        if (::testing::Test::HasFailure()) return;
        const bool is_new = read_file(s.dir / "data.vfs") == s.new_image;
        if (r.signal != SIGKILL) {
            EXPECT_TRUE(is_new) << context;
            ++completed;
        } else if (is_new) {
            ++killed_after_rename;
        } else if (temp_files_in(s.dir.path).size() > temps_before) {
            ++killed_while_writing;
        } else {
            ++killed_before_writing;
        }
        if (is_new) s.reset();
    }
    std::cout << "[ kills    ] " << killed_before_writing << " before writing, " << killed_while_writing
              << " while writing, " << killed_after_rename << " after the rename, " << completed
              << " runs completed; a full run takes " << full_run.count() << " us" << std::endl;
    EXPECT_GT(killed_before_writing + killed_while_writing + killed_after_rename, 0);

    // What the killed runs left behind is never taken for an archive: the
    // next run rebuilds data.vfs alone and removes the leftovers.
    const run_result next = run_tool_in(s.dir.path);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, lines_for("data.vfs", "Replacing /sub/f0.bin\n"));
    EXPECT_EQ(next.err, "");
    EXPECT_TRUE(read_file(s.dir / "data.vfs") == s.new_image);
    EXPECT_EQ(temp_files_in(s.dir.path), std::vector<std::string>{});
}

TEST(FailedRun, InterruptedBySignalsItLeavesNothingBehind) {
    // Ctrl-C, a termination request and a closed terminal, at random moments
    // of second runs: the tool ends as the signal's default action would
    // (the status a shell expects), the archive is old or complete new, and
    // no unfinished file is left, however far the write had come.
    std::vector<std::string> contents;
    for (uint32_t k = 0; k < 8; ++k) contents.push_back(byte_pattern(2 << 20, k));
    second_run s(canonical(files_in_sub(contents)), byte_pattern(1 << 20, 1000), byte_pattern(1 << 20, 2000));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_tool_in(s.dir.path).status, 0);
    const auto full_run =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::mt19937 rng(777);
    int interrupted = 0;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (int round = 0; round < 8; ++round) {
            s.reset();
            run_options o;
            o.kill_signal = sig;
            o.kill_after = std::chrono::microseconds(
                std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(full_run.count(), 1))(rng));
            const run_result r = run_tool_in_with(s.dir.path, {}, o);
            const std::string context =
                std::string(strsignal(sig)) + " after " + std::to_string(o.kill_after->count()) + " us";
            ASSERT_TRUE(r.signal == sig || r.status == 0) << context << ": status " << r.status << ", " << r.err;
            interrupted += r.signal == sig;
            s.expect_intact(true, context);
            EXPECT_EQ(temp_files_in(s.dir.path), std::vector<std::string>{}) << context;
        }
    }
    std::cout << "[ signals  ] " << interrupted << " of 24 runs interrupted; a full run takes " << full_run.count()
              << " us" << std::endl;
}

TEST(FailedRun, ASignalRemovesANamedTemporaryFile) {
    // Where the system offers no file without a name, the new archive has a
    // temporary name while it is written, and a signal must remove it.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        temp_dir dir;
        write_file(dir / "a.vfs", "the old archive");
        const run_result r = run_in_child([&] {
            vfs::output_file out = vfs::create_output_file(dir / "a.vfs", {.unnamed = false});
            const std::string bytes = byte_pattern(100000, 3);
            vfs::write_at(out, 0, std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
            ::raise(sig);
            return 0;
        });
        EXPECT_EQ(r.signal, sig) << strsignal(sig) << ": status " << r.status;
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.vfs"}) << strsignal(sig);
        EXPECT_EQ(read_file(dir / "a.vfs"), "the old archive");
    }
}

namespace {

// Everything in a folder, recursively, but the tool's own copy: each
// entry's kind, and a file's bytes.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
    std::map<std::string, std::string> state;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        if (name == "insert_into_vfs") continue;
        const fs::file_status st = e.symlink_status();
        if (fs::is_regular_file(st)) {
            state[name] = "file: " + read_file(e.path());
        } else if (fs::is_directory(st)) {
            state[name] = "folder";
        } else if (fs::is_fifo(st)) {
            state[name] = "FIFO";
        } else {
            state[name] = "other";
        }
    }
    return state;
}

}  // namespace

TEST(FailedRun, AFailedFirstRunLeavesTheFolderAsItFoundIt) {
    const std::string whole = canonical(files_in_sub({byte_pattern(50000, 1), byte_pattern(3000, 2)}));
    struct first_run {
        const char* name;
        std::function<void(const fs::path& dir)> make;
        std::string message;  // the start of the error, after "insert_into_vfs: data.vfs: "
        std::optional<uint64_t> file_size_limit = {};
        std::string ending = "\n";  // the end of the error
    };
    // The archive is read and rebuilt before its backup is made: a failed
    // rebuild has no backup to undo.
    const std::vector<first_run> runs = {
        {"not VFS3", [](const fs::path& d) { write_file(d / "data.vfs", "PK\3\4 not an archive"); },
         "the archive is not a VFS3 archive (it does not begin with \"VFS3\")"},
        {"truncated", [&](const fs::path& d) { write_file(d / "data.vfs", whole.substr(0, 150)); },
         "the archive is damaged: truncated archive: file record 1 at byte 116 needs 40 bytes, "
         "but the file ends at byte 150"},
        {"a folder named data.vfs", [](const fs::path& d) { write_file(d / "data.vfs/inside", "x"); },
         "cannot open the archive: \"data.vfs\" is not a regular file"},
        {"a FIFO named data.vfs", [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "data.vfs").c_str(), 0644), 0); },
         "cannot open the archive: \"data.vfs\" is not a regular file"},
        {"the file-size limit while writing",
         [&](const fs::path& d) {
             write_file(d / "data.vfs", whole);
             write_file(d / "data/sub/f0.bin", byte_pattern(60000, 3));
         },
         "cannot write ", 30000, "; the archive was left as it was\n"},
    };
    for (const first_run& run : runs) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"data.vfs"}}) {
            const std::string context = std::string(run.name) + (args.empty() ? ", batch mode" : ", argument mode");
            temp_dir dir;
            run.make(dir.path);
            const std::map<std::string, std::string> before = folder_state(dir.path);
            const run_result r =
                run_tool_in_with(dir.path, args,
                                 {.file_size_limit = run.file_size_limit, .kill_after = std::chrono::seconds(60)});
            EXPECT_EQ(r.status, 1) << context;
            EXPECT_TRUE(is_one_line(r.err)) << context << ": " << r.err;
            EXPECT_EQ(r.err.rfind("insert_into_vfs: data.vfs: " + run.message, 0), 0u) << context << ": " << r.err;
            EXPECT_TRUE(r.err.ends_with(run.ending)) << context << ": " << r.err;
            EXPECT_TRUE(folder_state(dir.path) == before) << context << ": the folder changed";
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "data.vfs.original"))) << context;
        }
    }
}

TEST(FailedRun, WhatTheUserMayNotWriteIsLeftAlone) {
    // Root may write anything: as root, the tool runs as the user nobody,
    // and every entry gets the permissions the case gives it.
    const bool as_root = geteuid() == 0;
    const std::string original = canonical(files_in_sub({"stored"}));
    constexpr fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    constexpr fs::perms read_write = read_only | fs::perms::owner_write | fs::perms::group_write |
                                     fs::perms::others_write;
    constexpr fs::perms open_folder = fs::perms::all;
    constexpr fs::perms closed_folder = read_only | fs::perms::owner_exec | fs::perms::group_exec |
                                        fs::perms::others_exec;
    struct protection_case {
        const char* what;
        bool first_run;
        fs::perms archive;
        fs::perms folder;
        std::string message;
        bool only_backup = false;  // no archive beside the backup: there is none to speak of
    };
    const std::string refused = "the archive may not be written (Permission denied); nothing was changed";
    const std::vector<protection_case> cases = {
        // Without the test, the rename to the backup and the new archive
        // would replace the protected archive as if it were not.
        {"a write-protected archive, first run", true, read_only, open_folder, refused},
        {"a write-protected archive, later run", false, read_only, open_folder, refused},
        // The folder is named, not the new file's temporary name.
        {"a write-protected folder, first run", true, read_write, closed_folder,
         "cannot write into the folder \"\": Permission denied; the archive was left as it was"},
        {"a write-protected folder that holds only the backup", false, read_write, closed_folder,
         "cannot write into the folder \"\": Permission denied; nothing was changed", true},
    };
    for (const protection_case& c : cases) {
        temp_dir dir;
        if (!c.only_backup) write_file(dir / "data.vfs", c.first_run ? original : "output of an earlier run");
        if (!c.first_run) write_file(dir / "data.vfs.original", original);
        write_file(dir / "data/sub/f0.bin", "replacement");
        fs::copy_file(INSERT_INTO_VFS_EXE, dir / "insert_into_vfs");  // before the folder is closed
        const std::map<std::string, std::string> before = folder_state(dir.path);
        if (!c.only_backup) fs::permissions(dir / "data.vfs", c.archive);
        fs::permissions(dir.path, c.folder);
        const run_result r =
            run_tool_in_with(dir.path, {}, {.user = as_root ? std::optional<unsigned>(65534) : std::nullopt});
        fs::permissions(dir.path, fs::perms::owner_all, fs::perm_options::add);
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        std::string message = c.message;
        if (const size_t at = message.find("\"\""); at != std::string::npos)
            message.insert(at + 1, fs::canonical(dir.path).string());
        EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: " + message + "\n") << c.what;
        EXPECT_TRUE(folder_state(dir.path) == before) << c.what << ": the folder changed";
    }
}

#else

TEST(FailedRun, AnArchiveWithTheReadOnlyAttributeIsRefused) {
    const std::string original = canonical(files_in_root({"x.bin"}));
    for (const bool first_run : {true, false}) {
        const std::string context = first_run ? "first run" : "later run";
        temp_dir dir;
        const std::string archive = first_run ? original : "output of an earlier run";
        write_file(dir / "data.vfs", archive);
        if (!first_run) write_file(dir / "data.vfs.original", original);
        write_file(dir / "data/x.bin", "replacement");
        ASSERT_TRUE(SetFileAttributesW((dir / "data.vfs").c_str(), FILE_ATTRIBUTE_READONLY));
        const run_result r = run_tool_in(dir.path);
        EXPECT_EQ(r.status, 1) << context;
        EXPECT_EQ(r.out, "") << context;
        EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: the archive may not be written (read-only attribute); nothing "
                         "was changed\n")
            << context;
        EXPECT_EQ(read_file(dir / "data.vfs"), archive) << context;
        EXPECT_EQ(std::filesystem::exists(dir / "data.vfs.original"), !first_run) << context;
        SetFileAttributesW((dir / "data.vfs").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

#endif
