// Replacement files and unsafe paths: the replacement folder named after the
// archive, which names are looked up there and which never are, and what
// stops a run at a replacement path.
#include <algorithm>
#include <functional>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "file_paths.h"
#include "input_file.h"
#include "test_support.h"
#include "vfs_builder.h"
#include "vfs_listing.h"
#include "vfs_rebuild.h"

using namespace vfs;
using namespace vfs_test;
namespace fs = std::filesystem;

TEST(ReplacementFolder, DropsTheLastExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"data.vfs", "data"}, {"a.b.vfs", "a.b"}, {"sub/data.vfs", "sub/data"},
        {".vfs", ""},         {"nodot", ""},      {"/abs/dir.x/data.VFS", "/abs/dir.x/data"}};
    for (const auto& [name, folder] : cases) EXPECT_EQ(replacement_folder_for(name), folder) << name;
}

TEST(SafeInnerPath, RefusesPathsLeavingTheReplacementFolder) {
    struct path_case {
        std::string inner;
        bool empty_base;
        bool safe_posix;
        bool safe_windows;
    };
    const std::vector<path_case> cases = {
        {"/sub/a.bin", false, true, true},
        {"assets/a.bin", true, true, true},
        {"/a.bin", true, false, false},  // absolute when the folder name is empty
        {"/sub/a.bin", true, false, false},
        {"/sub/deeper/a.bin", true, false, false},
        {"sub/deeper/a.bin", true, true, true},
        {"/../secret", false, false, false},
        {"/sub/../../x", false, false, false},
        {"../x", true, false, false},
        {"/..x/..../a..b", false, true, true},
        {std::string("/a\0b", 4), false, false, false},
        {"/sub\\..\\x", false, true, false},
        {"/C:/x", false, true, false},
        {"/a/file:stream", false, true, false},
        {"/con", false, true, false},
        {"/sub/Con.txt", false, true, false},
        {"/aux .bin", false, true, false},
        {"/nul.", false, true, false},
        {"/COM1", false, true, false},
        {"/lpt9.dat", false, true, false},
        {"/com0", false, true, true},
        {"/console", false, true, true},
        {"/conx.txt", false, true, true},
        // A last component that leaves the path naming its folder.
        {"/sub/", false, false, false},  // an empty file name
        {"/", false, false, false},
        {"assets/", true, false, false},
        {"/sub/.", false, false, false},
        {"/sub/a/", false, false, false},  // a file name ending in "/"
        {"/sub/a/.", false, false, false},
        {"/sub/./a", false, true, true},  // "." on the way is harmless
        {"//a", false, true, true},
        {"/...", false, true, false},  // Windows drops trailing dots and spaces
        {"/. .", false, true, false},
        {"/.. ", false, true, false},
        {"/.a", false, true, true},
        {"/a.", false, true, true},
        // Names that Windows gives a meaning of its own are ordinary names
        // elsewhere.
        {"/sub\\file.txt", false, true, false},
        {"\\\\server\\share\\x", false, true, false},
        {"/x.bin:stream", false, true, false},
        {"/D:/x.bin", false, true, false},
        {"/aux/file.txt", false, true, false},  // a device name as a folder too
        {"/NUL.tar.gz", false, true, false},
        {"/PRN . .", false, true, false},
        {"/ConOut$", false, true, false},
        {"/lpt3", false, true, false},
        {"/COM\xC2\xB9", false, true, false},  // superscript one
        {"/lpt\xC2\xB3.log", false, true, false},
        {"/COM\xC2\xB4", false, true, true},  // an acute accent, no digit
        {"/COM10", false, true, true},
        {"/LPT", false, true, true},
        {"/auxiliary.txt", false, true, true},
        {"/nul_but_not.txt", false, true, true},
    };
    for (const path_case& c : cases) {
        EXPECT_EQ(is_safe_inner_path(c.inner, c.empty_base, false), c.safe_posix) << c.inner;
        EXPECT_EQ(is_safe_inner_path(c.inner, c.empty_base, true), c.safe_windows) << c.inner << " (Windows)";
    }
}

// Replacement files, looked up in the folder named after the archive.
class ReplacementPath : public testing::Test {
protected:
    temp_dir dir;
    std::string archive = (dir / "data.vfs").string();

    void put(const std::string& inner, const std::string& content) { write_file(dir / ("data" + inner), content); }

    // A rebuilt image read back.
    static parsed_vfs read_back(const rebuild_output& r) {
        EXPECT_EQ(r.error, "");
        const std::vector<std::byte> bytes = to_bytes(r.image);
        return parse_vfs_file_with_folders(memory_input_file(bytes));
    }
};

TEST_F(ReplacementPath, WhatIsNoRegularFileStopsTheRun) {
    test_archive backup;
    backup.folders = {{.name = ""}};
    backup.files = {{.name = "x.bin", .data = "x"}};
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> makers = {
        {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }},
#ifndef _WIN32
        // Opening a FIFO for reading would wait for a writer forever.
        {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
#endif
    };
    for (const auto& [what, make] : makers) {
        std::filesystem::remove_all(dir / "data");
        std::filesystem::create_directories(dir / "data");
        make(dir / "data" / "x.bin");
        const rebuild_output r = rebuild_in_memory(build_vfs(backup), archive);
        // The "Replacing" line comes before the failure, which names the path.
        EXPECT_EQ(r.out, blob_line + "Replacing /x.bin\n") << what;
        EXPECT_EQ(r.error, "cannot read the replacement file: \"" + path_to_utf8(dir / "data/x.bin") +
                               "\" is not a regular file")
            << what;
    }
}

TEST_F(ReplacementPath, UnsafeNamesAreNeverLookedUp) {
    // A file the archive must not reach, beside the replacement folder.
    write_file(dir / "secret", "password");
    test_archive backup;
    backup.folders = {{.name = ""}, {.name = "..", .parent_id = 0}};
    backup.files = {{.name = "secret", .folder_id = 1, .data = "stored"}};
    const rebuild_output r = rebuild_in_memory(build_vfs(backup), archive);
    EXPECT_EQ(r.out, lines_for(archive));
    EXPECT_NE(r.err.find("warning: file record 0 has the unsafe path \"/../secret\""), std::string::npos) << r.err;
    EXPECT_EQ(read_back(r).files[0].cmp_size, 6u);

    // With an empty folder name the inner path would be absolute. The name
    // has no folder part, whose dots would count.
    const std::string bare = "vfs";  // no dot: replacement folder ""
    test_archive abs;
    abs.folders = {{.name = ""}, {.name = "etc", .parent_id = 0}};
    // The same path from a file name with a "/" in it, in the root folder.
    abs.files = {{.name = "passwd", .folder_id = 1, .data = "stored"}, {.name = "etc/passwd", .data = "stored"}};
    const rebuild_output r2 = rebuild_in_memory(build_vfs(abs), bare);
    for (const char* record : {"file record 0", "file record 1"})
        EXPECT_NE(r2.err.find(std::string(record) + " has the unsafe path \"/etc/passwd\""), std::string::npos)
            << record << ": " << r2.err;
    const parsed_vfs read = read_back(r2);
    EXPECT_EQ(read.files[0].cmp_size, 6u);
    EXPECT_EQ(read.files[1].cmp_size, 6u);
}

TEST_F(ReplacementPath, NamesThatLeaveTheFolderItselfAreNeverLookedUp) {
    // The replacement path of an empty file name, of "." or of a name
    // ending in "/" is the folder data/sub, which exists as soon as any
    // file in it is replaced: looked up, it would stop every rebuild.
    test_archive backup;
    backup.folders = {{.name = ""}, {.name = "sub", .parent_id = 0}};
    backup.files = {{.name = "", .folder_id = 1, .data = "empty name"},
                    {.name = ".", .folder_id = 1, .data = "dot"},
                    {.name = "x/", .folder_id = 1, .data = "slash"},
                    {.name = "a.bin", .folder_id = 1, .data = "a"}};
    put("/sub/a.bin", "new a");
    put("/sub/x/y", "makes data/sub/x a folder");
    const rebuild_output r = rebuild_in_memory(build_vfs(backup), archive);
    const parsed_vfs read = read_back(r);
    const std::vector<file_record>& records = read.files;
    EXPECT_EQ(r.out, lines_for(archive, "Replacing /sub/a.bin\n"));
    EXPECT_EQ(r.err, "insert_into_vfs: " + archive +
                         ": warning: file record 0 has the unsafe path \"/sub/\"; it is "
                         "not looked up and is kept as stored\n"
                         "insert_into_vfs: " +
                         archive +
                         ": warning: file record 1 has the unsafe path \"/sub/.\"; it "
                         "is not looked up and is kept as stored\n"
                         "insert_into_vfs: " +
                         archive +
                         ": warning: file record 2 has the unsafe path \"/sub/x/\"; "
                         "it is not looked up and is kept as stored\n");
    EXPECT_EQ(records[0].cmp_size, 10u);
    EXPECT_EQ(records[1].cmp_size, 3u);
    EXPECT_EQ(records[2].cmp_size, 5u);
    EXPECT_EQ(records[3].cmp_size, 5u);
}

#ifndef _WIN32
namespace {

// Makes a socket at path. A socket's address holds at most about a hundred
// bytes, less than a temporary folder's path may take: the name is bound
// relative to its folder, in a child process that enters the folder.
void make_socket(const fs::path& path) {
    const run_result r = run_in_child([&] {
        if (::chdir(path.parent_path().c_str()) != 0) return 1;
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string name = path.filename().string();
        if (fd < 0 || name.size() >= sizeof addr.sun_path) return 2;
        std::copy(name.begin(), name.end(), addr.sun_path);
        return bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 3;
    });
    ASSERT_EQ(r.status, 0) << "cannot make a socket at " << path;
}

}  // namespace
#endif

TEST(ReplacementEndToEnd, WhatIsNoRegularFileStopsTheRunOrCountsAsAbsent) {
    second_run s(canonical(files_in_sub({byte_pattern(3000, 1), byte_pattern(100, 2)})), "old", "new");
    const fs::path at = s.dir / "data/sub/f0.bin";
    const std::string quoted_path = "\"data/sub/f0.bin\"";
    struct fault {
        const char* name;
        std::function<void()> make;
        std::string message;  // empty: counts as absent, the record is kept
    };
    const std::vector<fault> faults = {
        {"folder", [&] { fs::create_directory(at); }, quoted_path + " is not a regular file"},
#ifndef _WIN32
        {"FIFO", [&] { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, quoted_path + " is not a regular file"},
        {"link to a device", [&] { fs::create_symlink("/dev/zero", at); }, quoted_path + " is not a regular file"},
        {"socket", [&] { make_socket(at); }, quoted_path + " is not a regular file"},
        {"dangling link", [&] { fs::create_symlink("nowhere", at); }, ""},
        {"link to itself", [&] { fs::create_symlink("f0.bin", at); }, ""},
#endif
    };
    for (const fault& f : faults) {
        s.reset();
        fs::remove_all(at);
        f.make();
#ifdef _WIN32
        const run_result r = run_tool_in(s.dir.path);
#else
        // A tool that waited on the FIFO would be killed here, and fail.
        const run_result r = run_tool_in_with(s.dir.path, {}, {.kill_after = std::chrono::seconds(60)});
#endif
        if (f.message.empty()) {
            EXPECT_EQ(r.status, 0) << f.name << ": " << r.err;
            EXPECT_EQ(r.out, lines_for("data.vfs")) << f.name;
            EXPECT_TRUE(read_file(s.dir / "data.vfs") == s.backup) << f.name << ": every record kept as stored";
            EXPECT_TRUE(read_file(s.dir / "data.vfs.original") == s.backup) << f.name;
        } else {
            EXPECT_EQ(r.status, 1) << f.name;
            EXPECT_EQ(r.out, blob_line + "Replacing /sub/f0.bin\n") << f.name;
            EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: cannot read the replacement file: " + f.message + "\n")
                << f.name;
            s.expect_intact(false, f.name);
            // list_vfs shows where, and stops with the same words.
            const run_result listed = run_list_vfs_in(s.dir.path, {"data.vfs.original"});
            EXPECT_EQ(listed.status, 1) << f.name;
#ifdef _WIN32
            const std::string listed_path = "data\\sub\\f0.bin";  // shown as Windows users type it
#else
            const std::string listed_path = "data/sub/f0.bin";
#endif
            EXPECT_NE(listed.out.find(listed_path + "  [not a file: the rebuild would stop here]\n"), std::string::npos)
                << f.name << ": " << listed.out;
            EXPECT_EQ(listed.err, "list_vfs: data.vfs.original: cannot read the replacement file: " + f.message + "\n")
                << f.name;
        }
        EXPECT_EQ(temp_files_in(s.dir.path), std::vector<std::string>{}) << f.name;
    }
}

#ifdef _WIN32

TEST(ReplacementEndToEnd, DeviceNamesBackslashesAndColonsAreNeverLookedUp) {
    // Were these looked up, AUX and COM1 would block (under Wine) or read a
    // device, "nul" would read as an empty file, and "sub\x.bin" would
    // find data/sub/x.bin.
    temp_dir dir;
    const std::vector<std::string> unsafe = {"AUX", "com1.txt", "nul", "Con .log", "sub\\x.bin", "x.bin:stream"};
    std::vector<std::string> names = unsafe;
    names.push_back("keep.bin");
    const test_archive a = files_in_root(names);
    write_file(dir / "data.vfs", canonical(a));
    write_file(dir / "data/sub/x.bin", "must not be used");
    write_file(dir / "data/x.bin", "must not be used");
    write_file(dir / "data/keep.bin", "replaced");

    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("data.vfs", "Replacing /keep.bin\n"));
    for (const std::string& n : unsafe)
        EXPECT_NE(r.err.find("has the unsafe path \"/" + n + "\""), std::string::npos) << n << "\n" << r.err;
    // The files where two of the names lead replace nothing: named last.
    const std::string unused =
        "insert_into_vfs: data.vfs: 2 files in \"data\" match no archived file and were not used:\n"
        "  data\\sub\\x.bin (the archived file /sub\\x.bin has an unsafe path and is never looked up)\n"
        "  data\\x.bin (the archived file /x.bin:stream has an unsafe path and is never looked up)\n";
    ASSERT_GE(r.err.size(), unused.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - unused.size()), unused);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), static_cast<long>(unsafe.size() + 3)) << r.err;
    EXPECT_EQ(read_file(dir / "data.vfs"), canonical(with_data(a, unsafe.size(), "replaced")));
}

TEST(ReplacementEndToEnd, NonAsciiNamesReachTheFileSystem) {
    temp_dir dir;
    test_archive a;
    a.folders = {{.name = ""}, {.name = "ünïcode", .parent_id = 0}};
    a.files = {{.name = "ß.txt", .folder_id = 1, .data = "stored ß"}, {.name = "plain.bin", .data = "stored plain"}};
    const std::string original = canonical(a);
    const std::string rebuilt = canonical(with_data(a, 0, "new Grüße"));
    write_file(dir / "é.vfs", original);
    write_file(dir / "é/ünïcode/ß.txt", "new Grüße");

    // Batch mode: the name comes from the listing.
    const run_result batch = run_tool_in(dir.path);
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(batch.out, lines_for("é.vfs", "Replacing /ünïcode/ß.txt\n"));
    EXPECT_EQ(read_file(dir / "é.vfs.original"), original);
    EXPECT_EQ(read_file(dir / "é.vfs"), rebuilt);

    // Argument mode: the name comes from the command line, here as the
    // backup's name.
    write_file(dir / "é.vfs", "earlier output");
    const run_result argument = run_tool_in(dir.path, {"é.vfs.original"});
    EXPECT_EQ(argument.status, 0) << argument.err;
    EXPECT_EQ(argument.out, batch.out);
    EXPECT_EQ(read_file(dir / "é.vfs"), rebuilt);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{".é.vfs.insert_into_vfs-state", "insert_into_vfs", "é",
                                                            "é.vfs", "é.vfs.original"}));
}

#endif

TEST(ReplacementProgress, TheTotalCountsReplacementFilesAndEndsDone) {
    // Kept: a (1000 bytes) and the group of b and c, which share their data
    // (100 bytes; c keeps it). Replaced: b by 5000 bytes, and d, whose group
    // has nothing left to copy, by 3000. What moves is 1000 + 100 + 5000 +
    // 3000 bytes; d's 700 stored bytes are never copied.
    temp_dir dir;
    test_archive a = files_in_sub({byte_pattern(1000, 1), byte_pattern(100, 2), "", byte_pattern(700, 4)});
    a.files[2].data = a.files[1].data;
    a.files[2].offset = 1008;
    a.files[1].offset = 1008;
    const std::vector<std::byte> backup = build_vfs(a);
    const std::string archive = vfs::path_to_utf8(dir / "data.vfs");
    write_file(dir / "data/sub/f1.bin", byte_pattern(5000, 5));
    write_file(dir / "data/sub/f3.bin", byte_pattern(3000, 6));

    std::vector<rebuild_event> progress;
    rebuild_image(backup, archive, [&](const rebuild_event& e) {
        if (e.what == rebuild_event::kind::bytes_done) progress.push_back(e);
    });
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front().done, 0u);
    EXPECT_EQ(progress.back().done, 9100u);
    for (size_t k = 0; k < progress.size(); ++k) {
        EXPECT_EQ(progress[k].total, 9100u) << k;
        if (k > 0) {
            EXPECT_GE(progress[k].done, progress[k - 1].done) << k;
        }
    }
    // A replacement file counts once it is stored: b's group (c's kept copy,
    // then b) is done before d's.
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end() - 1,
                            [](const rebuild_event& e) { return e.done >= 1000 + 100 + 5000 && e.done < 9100; }));
}

// The rebuild and list_vfs take what each record's replacement path holds
// from one decision: over one archive with a replacement file, kept records
// and unsafe paths of every kind, the decision, the rebuild's reports and
// the listing agree record by record.
TEST(ReplacementRules, RebuildAndListingFollowOneDecision) {
    temp_dir dir;
    test_archive a = files_in_sub({"replaced", "kept", "unsafe name", "unsafe name with a slash", "unsafe folder"});
    a.folders.push_back({.name = "..", .parent_id = 0});
    a.files[2].name = "..";
    a.files[3].name = "deep/../../escape";
    a.files[4].folder_id = 2;
    write_file(dir / "data/sub/f0.bin", std::string("new bytes"));
    write_file(dir / "data/sub/f1.bin.other", std::string("not at any record's path"));
    const std::vector<std::byte> bytes = build_vfs(a);
    const std::string archive = path_to_utf8(dir / "data.vfs");

    const parsed_vfs parsed = parse_vfs_file_with_folders(memory_input_file(bytes));
    const std::vector<record_kind> kinds = classify_records(parsed, replacement_folder_for(archive));
    EXPECT_EQ(kinds, (std::vector<record_kind>{record_kind::replaced, record_kind::kept, record_kind::unsafe,
                                               record_kind::unsafe, record_kind::unsafe}));

    std::vector<record_kind> rebuilt(parsed.files.size(), record_kind::kept);
    rebuild_image(bytes, archive, [&](const rebuild_event& e) {
        if (e.what == rebuild_event::kind::replacing)
            rebuilt[e.record->position_in(*e.archive)] = record_kind::replaced;
        if (e.what == rebuild_event::kind::unsafe_path)
            rebuilt[e.record->position_in(*e.archive)] = record_kind::unsafe;
    });
    EXPECT_EQ(rebuilt, kinds) << "the rebuild";

    const vfs_listing listing = make_listing(parsed, archive);
    std::vector<record_kind> listed(parsed.files.size(), record_kind::kept);
    for (const listing_entry& e : listing.entries) {
        if (e.state == replacement_state::replaced) listed[e.record] = record_kind::replaced;
        if (e.state == replacement_state::unsafe) listed[e.record] = record_kind::unsafe;
        EXPECT_NE(e.state, replacement_state::not_a_file) << e.inner;
    }
    EXPECT_EQ(listed, kinds) << "the listing";
    EXPECT_EQ(listing.replaced, 1u);
    EXPECT_EQ(listing.unsafe, 3u);
}
