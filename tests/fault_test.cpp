// Faults on the real executable: failing writes, kills at random moments,
// entries at replacement paths that are no regular file, malformed and
// truncated backups. Each test checks what is left on disk: the backup
// intact and byte for byte the same, the archive either as before or the
// complete new image, never partial, and no stray temporary file.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "test_support.h"
#include "vfs_builder.h"

using namespace vfs_test;
namespace fs = std::filesystem;

namespace {

// Whole-file read in one go; the archives here are tens of MiB.
std::string read_whole(const fs::path& path) {
    // A missing file throws instead of giving an empty string, so a test that expects an archive
    // to be there fails with its path. The string gets its full size before the read, which makes
    // its length the size on disk.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::string s(fs::file_size(path), '\0');
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    return s;
}

// The first progress line of a rebuild. Tests use it as a prefix or add "Replacing ..." lines to
// it, so an output that begins with it shows that the tool got past its checks of the records and
// began building the data.
const std::string blob_line = "Rebuilding binary blob while replacing files, this takes some time...\n";

// Bytes that differ from file to file and from position to position.
std::string pattern(size_t n, uint32_t seed) {
    // A linear congruential generator on uint32_t, whose wrap-around modulo 2^32 is well defined.
    // The seed multiplier is odd, so different seeds give different starting states. The output is
    // the top byte because the low bits of such a generator repeat after very few steps. Seed 0
    // starts at x = 1, the first step gives 1015568748, and its top byte is 60, the character '<'.
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& ch : s) {
        x = x * 1664525u + 1013904223u;
        ch = static_cast<char>(x >> 24);
    }
    return s;
}

// A root folder "" with a folder "sub"; every file lies in "sub".
test_archive archive_of(const std::vector<std::string>& contents) {
    // folder_id 1 is the position of "sub" in the folder list, and parent_id 0 that of the root.
    // File k is therefore /sub/fk.bin in the tool's messages, and its replacement in an archive
    // named data.vfs lies at data/sub/fk.bin. The tests spell out these paths, so a change of
    // names or order here must be carried over to them.
    test_archive a;
    a.folders = {{.name = ""}, {.name = "sub", .parent_id = 0}};
    for (size_t k = 0; k < contents.size(); ++k)
        a.files.push_back({.name = "f" + std::to_string(k) + ".bin", .folder_id = 1, .data = contents[k]});
    return a;
}

// Finds the names by the tool's own marker constant, so the check follows a change of the naming
// scheme. Returning the names rather than a count lets a failed comparison with an empty list
// print what was left behind.
std::vector<std::string> temp_files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const std::string& name : list_dir(dir))
        if (name.find(vfs::temp_file_marker) != std::string::npos) out.push_back(name);
    return out;
}

// The dot and the eight letters of "original". With it the longest archive name that still leaves
// room for its backup is 255 - 9 = 246 bytes.
constexpr size_t backup_suffix_length = 9;  // ".original"

// Empty text, text without a final newline and text of two lines all fail: "a\n" passes, while "a"
// and "a\nb\n" do not. An error message must therefore be exactly one finished line.
bool is_one_line(const std::string& s) { return !s.empty() && s.back() == '\n' && std::count(s.begin(), s.end(), '\n') == 1; }

// A folder that has been through one successful run: data.vfs.original is
// the backup, data.vfs the image of that run, data/sub/f0.bin the
// replacement file that the next run stores.
struct second_run {
    // The folder in which the faults happen. The reference images are made in other folders, so
    // nothing from those runs can be mistaken for a leftover here.
    temp_dir dir;
    std::string backup;
    std::string old_image;
    std::string new_image;

    // The backup has to be set before the body runs, because complete_run() reads it. After
    // construction the archive holds old_image while the replacement file is already the new one,
    // so an undisturbed run in dir must turn old_image into new_image.
    second_run(const std::string& backup_bytes, const std::string& old_replacement, const std::string& new_replacement)
        : backup(backup_bytes) {
        // The two images come from complete runs of the tool itself.
        old_image = complete_run(old_replacement);
        new_image = complete_run(new_replacement);
        // reset() restores the backup and the archive but touches neither the replacement file nor
        // temporary files. The replacement written next thus serves any number of rounds, and
        // leftovers of a killed run stay until a test removes them.
        reset();
        write_file(dir / "data/sub/f0.bin", new_replacement);
    }

    // The reference folder starts without a data.vfs, so the bytes read at the end can only come
    // from this run. The check is an EXPECT because the ASSERT macros of GoogleTest return without
    // a value and cannot stand in a function that returns a string. If the run made no archive,
    // read_whole() throws.
    std::string complete_run(const std::string& replacement) {
        temp_dir ref;
        write_file(ref / "data.vfs.original", backup);
        write_file(ref / "data/sub/f0.bin", replacement);
        const run_result r = run_tool_in(ref.path, {"data.vfs"});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_whole(ref / "data.vfs");
    }

    void reset() {
        write_file(dir / "data.vfs.original", backup);
        write_file(dir / "data.vfs", old_image);
    }

    // The backup intact and the archive as before; with `or_new`, the
    // complete new image counts as well.
    void expect_intact(bool or_new, const std::string& context) {
        // Comparing inside EXPECT_TRUE keeps a failure from printing two images of many megabytes;
        // the context and the sizes below are enough to tell a cut-off file from a wrong one.
        EXPECT_TRUE(read_whole(dir / "data.vfs.original") == backup) << context << ": the backup changed";
        // Read once and compared with both images, so the two comparisons judge the same bytes. A
        // file that is shorter, mixed or empty equals neither and fails.
        const std::string now = read_whole(dir / "data.vfs");
        EXPECT_TRUE(now == old_image || (or_new && now == new_image))
            << context << ": the archive is neither the old image nor the complete new one (" << now.size()
            << " bytes; old " << old_image.size() << ", new " << new_image.size() << ")";
    }
};

}  // namespace

TEST(Fault, AWriteThatFailsPartWayLeavesTheArchiveAsItWas) {
    std::vector<std::string> contents;
    for (uint32_t k = 0; k < 4; ++k) contents.push_back(pattern(50000, k));
    // The new replacement has 70000 bytes against the 15 of the old one, so the new image is
    // larger than the old and the two cannot be confused. With three kept files of 50000 bytes the
    // new image is a little over 220000 bytes, which puts the middle limit at about 110000, well
    // inside the data.
    second_run s(canonical(archive_of(contents)), "old replacement", pattern(70000, 99));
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
        // Two conditions together: the output has at least the first line, and it is a prefix of
        // what a full run prints. A line out of order or an extra line breaks the second
        // condition, while stopping early does not.
        EXPECT_TRUE(r.out.starts_with(blob_line) && all_lines.starts_with(r.out)) << context << ": " << r.out;
        EXPECT_TRUE(is_one_line(r.err)) << r.err;
        // rfind with position 0 looks for a match at the very start and nowhere else, so this is a
        // starts-with test. The rest of the line names a file whose name the test leaves open.
        EXPECT_EQ(r.err.rfind("insert_into_vfs: data.vfs: cannot write ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(": File too large; the archive was left as it was\n"), std::string::npos) << r.err;
        // The new image is not accepted here. The limit is below its size in each case, even if by
        // a single byte as with size - 1, so the archive has to be the old one.
        s.expect_intact(false, context);
        EXPECT_EQ(temp_files_in(s.dir.path), std::vector<std::string>{}) << context;
    }
    // The counterpart to the limit of size - 1: with exactly size bytes allowed the run succeeds.
    // This also shows that no file grows beyond the final size while it is being written.
    s.reset();
    const run_result fits = run_tool_in_with(s.dir.path, {}, {.file_size_limit = size});
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_TRUE(read_whole(s.dir / "data.vfs") == s.new_image);
}

TEST(Fault, AFullDiskIsAClearErrorAndLeavesTheArchiveAsItWas) {
    // A file system of its own, too small for the new archive: a tmpfs
    // mounted over a scratch folder (root only, and where mounting is
    // allowed).
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // Four files of 100000 bytes make a backup of a little over 400000 bytes. Without a
    // replacement file the new archive needs as much again, so the room computed below runs out
    // roughly halfway through it.
    std::vector<std::string> contents;
    for (uint32_t k = 0; k < 4; ++k) contents.push_back(pattern(100000, k));
    const std::string backup = canonical(archive_of(contents));
    temp_dir dir;
    // Room for the tool (which runs beside the archives), the backup, and
    // half of the new archive.
    const uint64_t room = fs::file_size(INSERT_INTO_VFS_EXE) + backup.size() + backup.size() / 2 + 65536;
    const std::string options = "size=" + std::to_string(room);
    // Mounting comes before any file is written, because files written earlier would be hidden
    // under the mount. A refusal, as in many containers, skips the test and does not fail it.
    if (::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, options.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Declared after dir, so it is destroyed before dir: the file system is unmounted while the
    // folder under it still exists. This also holds when a check throws or returns early. The
    // reference to the path stays valid for the same reason.
    struct unmount_at_end {
        const fs::path& path;
        ~unmount_at_end() { ::umount(path.c_str()); }
    } unmount{dir.path};
    // The old archive can be any text, since the tool builds the new one from the backup. A short
    // text also leaves the space to the new archive.
    write_file(dir / "data.vfs.original", backup);
    write_file(dir / "data.vfs", "the old archive");
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_one_line(r.err)) << r.err;
    EXPECT_EQ(r.err.rfind("insert_into_vfs: data.vfs: cannot write ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(": No space left on device; the archive was left as it was\n"), std::string::npos) << r.err;
    EXPECT_TRUE(read_whole(dir / "data.vfs.original") == backup);
    EXPECT_EQ(read_whole(dir / "data.vfs"), "the old archive");
    EXPECT_EQ(temp_files_in(dir.path), std::vector<std::string>{});
}

TEST(Fault, KilledAtRandomMomentsTheArchiveIsOldOrCompleteNew) {
    // About 16 MiB, so that writing the image takes a while.
    std::vector<std::string> contents;
    for (uint32_t k = 0; k < 8; ++k) contents.push_back(pattern(2 << 20, k));
    // Both replacements are 1 MiB and differ only in their seeds, so the old and the new image
    // have the same layout. A mix of the two could have the right size, and only the byte
    // comparison in expect_intact() would find it.
    second_run s(canonical(archive_of(contents)), pattern(1 << 20, 1000), pattern(1 << 20, 2000));
    // If the images were equal, the archive would count as new in every round and the sorting of
    // the kills below would mean nothing.
    ASSERT_NE(s.old_image, s.new_image);

    // The longest of three complete runs sets the range of kill times.
    std::chrono::microseconds full_run{0};
    // Each run starts from the old image again. Taking the longest of the three widens the range
    // of kill times, so that a run slower than usual still has its late phase hit.
    for (int k = 0; k < 3; ++k) {
        s.reset();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(run_tool_in(s.dir.path).status, 0);
        full_run = std::max(full_run, std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start));
    }
    s.reset();

    // A fixed seed gives the same sequence of random numbers each time the test runs. The moments
    // hit still vary, since the range depends on the measured run time.
    std::mt19937 rng(12345);
    int killed_before_writing = 0, killed_while_writing = 0, killed_after_rename = 0, completed = 0;
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        run_options o;
        // Half of the kills fall anywhere in a run, half once this run's
        // temporary file exists, that is while the image is being written.
        const bool aimed = round % 2 == 1;
        // If a full run takes 100 ms, an aimed kill comes 0 to 10 ms after the temporary file
        // shows up, and an unaimed one 0 to 125 ms into the run. The part beyond the full run time
        // lets some runs finish, which covers the moments around and after the rename. The lower
        // bound of 1 below keeps the range valid when the division gives 0.
        const int64_t span = aimed ? full_run.count() / 10 : full_run.count() * 5 / 4;
        o.kill_after = std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(span, 1))(rng));
        // Killed rounds may leave temporary files, and these are kept on purpose for the check
        // after the loop. Both the trigger and the sorting below therefore look for more files
        // than before this round, not for any file at all.
        const size_t temps_before = temp_files_in(s.dir.path).size();
        if (aimed) o.kill_trigger = [&] { return temp_files_in(s.dir.path).size() > temps_before; };
        const run_result r = run_tool_in_with(s.dir.path, {}, o);
        const std::string context = "round " + std::to_string(round) + ", kill after " +
                                    std::to_string(o.kill_after->count()) + " us" + (aimed ? " of writing" : "");
        // The run either died by the kill or ended well. An error exit would mean that leftovers
        // or the state of an earlier round disturbed it, and the later rounds build on that state.
        ASSERT_TRUE(r.signal == SIGKILL || r.status == 0) << context << ": " << r.err;
        s.expect_intact(true, context);
        // expect_intact() uses EXPECT, which does not stop the test. Going on after a damaged
        // backup or archive would only repeat the failure in the remaining rounds.
        if (::testing::Test::HasFailure()) return;
        const bool is_new = read_whole(s.dir / "data.vfs") == s.new_image;
        // The kills are sorted by what is on disk. A new image is tested first, because it proves
        // that the rename took place. Otherwise one more temporary name means the kill hit during
        // writing. A kill that leaves no new name counts as before writing, even if the data was
        // going into a file that had no name yet.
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
        // In the other cases expect_intact() has shown that the archive is still the old image, so
        // there is nothing to restore.
        if (is_new) s.reset();
    }
    std::cout << "[ kills    ] " << killed_before_writing << " before writing, " << killed_while_writing
              << " while writing, " << killed_after_rename << " after the rename, " << completed
              << " runs completed; a full run takes " << full_run.count() << " us" << std::endl;
    // Guards against a test that passes without testing: if all 40 runs finished before their
    // kill, no fault was exercised.
    EXPECT_GT(killed_before_writing + killed_while_writing + killed_after_rename, 0);

    // What the killed runs left behind is never taken for an archive: the
    // next run rebuilds data.vfs alone and leaves the leftovers as they are.
    const std::vector<std::string> leftovers = temp_files_in(s.dir.path);
    // The archive is the old image at this point, so finding the new one afterwards proves that
    // this run did the work in spite of the leftovers. The expected output has the lines for
    // data.vfs and no others, and the list of temporary files must match the one taken before.
    const run_result next = run_tool_in(s.dir.path);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, lines_for("data.vfs", "Replacing /sub/f0.bin\n"));
    EXPECT_EQ(next.err, "");
    EXPECT_TRUE(read_whole(s.dir / "data.vfs") == s.new_image);
    EXPECT_EQ(temp_files_in(s.dir.path), leftovers);
}

TEST(Fault, InterruptedBySignalsItLeavesNothingBehind) {
    // Ctrl-C, a termination request and a closed terminal, at random moments
    // of second runs: the tool ends as the signal's default action would
    // (the status a shell expects), the archive is old or complete new, and
    // no unfinished file is left, however far the write had come.
    std::vector<std::string> contents;
    for (uint32_t k = 0; k < 8; ++k) contents.push_back(pattern(2 << 20, k));
    second_run s(canonical(archive_of(contents)), pattern(1 << 20, 1000), pattern(1 << 20, 2000));
    // One complete run sets the range here. It leaves the new image in place, which does no harm
    // because each round begins with reset().
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_tool_in(s.dir.path).status, 0);
    const auto full_run = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::mt19937 rng(777);
    int interrupted = 0;
    // Three signals with eight rounds each make the 24 runs named in the summary line, where the
    // number is written out and has to follow a change here.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (int round = 0; round < 8; ++round) {
            s.reset();
            run_options o;
            o.kill_signal = sig;
            o.kill_after = std::chrono::microseconds(
                std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(full_run.count(), 1))(rng));
            const run_result r = run_tool_in_with(s.dir.path, {}, o);
            const std::string context = std::string(strsignal(sig)) + " after " + std::to_string(o.kill_after->count()) + " us";
            // The signal itself must have ended the process. A tool that caught it and then exited
            // with a code of its own would have signal unset and a status other than 0, and fail
            // here.
            ASSERT_TRUE(r.signal == sig || r.status == 0) << context << ": status " << r.status << ", " << r.err;
            interrupted += r.signal == sig;
            s.expect_intact(true, context);
            // Unlike SIGKILL, these signals can be handled, so the tool gets the chance to clean
            // up. The list has to be empty after each round, with no allowance for leftovers.
            EXPECT_EQ(temp_files_in(s.dir.path), std::vector<std::string>{}) << context;
        }
    }
    std::cout << "[ signals  ] " << interrupted << " of 24 runs interrupted; a full run takes " << full_run.count()
              << " us" << std::endl;
}

TEST(Fault, ASignalRemovesANamedTemporaryFile) {
    // Where the system offers no file without a name, the new archive has a
    // temporary name while it is written, and a signal must remove it.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        temp_dir dir;
        write_file(dir / "a.vfs", "the old archive");
        // The child calls the output functions directly instead of running the tool, so the signal
        // arrives at a known point: after the data is written and before the file is finished.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            vfs::output_file out = vfs::create_output_file(dir / "a.vfs", false);
            const std::string bytes = pattern(100000, 3);
            // The signal is raised while out is still in scope, and a signal's death runs no
            // destructors, so the removal must come from the signal handling itself. Should
            // raise() return, _exit() ends the child with status 0, which the parent reports as a
            // failure, and the copied test process does not go on to run further tests.
            vfs::write_at(out, 0, std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
            ::raise(sig);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WIFSIGNALED holds only when the signal killed the child. Cleaning up and then exiting
        // normally would not do, since a shell tells the two apart.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig) << ": status " << status;
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.vfs"}) << strsignal(sig);
        EXPECT_EQ(read_file(dir / "a.vfs"), "the old archive");
    }
}

TEST(Fault, KilledOnTheFirstRunTheOriginalSurvives) {
    // The first run renames the archive to its backup before it writes: a
    // kill leaves the original under one of the two names, whole.
    std::vector<std::string> contents;
    for (uint32_t k = 0; k < 8; ++k) contents.push_back(pattern(2 << 20, k));
    const std::string original = canonical(archive_of(contents));
    temp_dir dir;
    write_file(dir / "data/sub/f0.bin", "replacement");
    write_file(dir / "data.vfs", original);
    const auto start = std::chrono::steady_clock::now();
    // This undisturbed first run gives both the range of kill times and the reference image. It
    // leaves a backup behind, which is why each round below starts by removing it.
    ASSERT_EQ(run_tool_in(dir.path).status, 0);
    const auto full_run = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const std::string new_image = read_whole(dir / "data.vfs");

    std::mt19937 rng(777);
    int killed_before_backup = 0, killed_with_backup = 0, completed = 0;
    for (int round = 0; round < 12; ++round) {
        // fs::remove() returns false and raises no error when there is no such file. Removing the
        // backup and writing the original back makes each round a first run again.
        fs::remove(dir / "data.vfs.original");
        write_file(dir / "data.vfs", original);
        const auto after = std::chrono::microseconds(
            std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(full_run.count(), 1))(rng));
        const run_result r = run_tool_in_with(dir.path, {}, {.kill_after = after});
        const std::string context = "round " + std::to_string(round) + ", kill after " + std::to_string(after.count()) + " us";
        ASSERT_TRUE(r.signal == SIGKILL || r.status == 0) << context << ": " << r.err;
        const bool has_backup = fs::exists(dir / "data.vfs.original");
        const bool has_archive = fs::exists(dir / "data.vfs");
        // The conditional picks one of three counters and the increment applies to that variable.
        // A run that finished counts as completed whatever is on disk; only for a killed one does
        // the presence of the backup decide.
        ++(r.signal != SIGKILL ? completed : has_backup ? killed_with_backup : killed_before_backup);
        // Without a backup the rename has not happened, so the archive must still be the untouched
        // original. With one, the backup must hold the original, and data.vfs is either absent,
        // between the rename and the arrival of the new archive, or the complete new image.
        if (!has_backup) {
            EXPECT_TRUE(has_archive && read_whole(dir / "data.vfs") == original) << context;
        } else {
            EXPECT_TRUE(read_whole(dir / "data.vfs.original") == original) << context;
            EXPECT_TRUE(!has_archive || read_whole(dir / "data.vfs") == new_image) << context;
        }
        // Whatever the kill left, the next run completes the job.
        for (const std::string& t : temp_files_in(dir.path)) fs::remove(dir / t);
        // This run starts from whichever state the kill left: the original alone, the backup
        // alone, or both files. All must lead to the same image and the same backup.
        ASSERT_EQ(run_tool_in(dir.path).status, 0) << context;
        EXPECT_TRUE(read_whole(dir / "data.vfs") == new_image) << context;
        EXPECT_TRUE(read_whole(dir / "data.vfs.original") == original) << context;
    }
    std::cout << "[ kills    ] " << killed_before_backup << " before the backup was made, " << killed_with_backup
              << " after, " << completed << " runs completed" << std::endl;
}

TEST(Fault, LeftoverTemporaryFilesAreNeverTakenForArchives) {
    temp_dir dir;
    const std::string original = canonical(archive_of({"stored"}));
    write_file(dir / "data.vfs", original);
    // Names as write_file_atomically makes them, and a half-written image.
    const std::vector<std::string> leftovers = {".data.vfs.insert_into_vfs-tmp-4242-0",
                                                ".data.vfs.insert_into_vfs-tmp-4242-1.vfs"};
    // The first 100 bytes start like a real archive but end inside file record 0, which covers
    // bytes 76 to 116 in an archive with two folders. A run that took such a file for an archive
    // would end with an error. One of the names even ends in ".vfs", so the ending alone does not
    // keep it out.
    for (const std::string& name : leftovers) write_file(dir / name, original.substr(0, 100));
    const run_result batch = run_tool_in(dir.path);
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(batch.out, lines_for("data.vfs"));
    for (const std::string& name : leftovers) {
        EXPECT_EQ(read_file(dir / name), original.substr(0, 100)) << name;
        // The first step of a first run is the rename to the backup name, so a backup of a
        // leftover would show that the tool had begun to treat it as an archive.
        EXPECT_FALSE(fs::exists(dir / (name + ".original"))) << name;
    }
    // Named on the command line, the first is no archive name and the
    // second has no valid content: neither is rebuilt from its bytes.
    const run_result named = run_tool_in(dir.path, {leftovers[0]});
    EXPECT_EQ(named.status, 0) << named.err;
    // A name that is not taken for an archive is passed over silently: status 0 and no output on
    // either stream.
    EXPECT_EQ(named.out + named.err, "");
    EXPECT_EQ(read_file(dir / leftovers[0]), original.substr(0, 100));
}

TEST(Fault, ReplacementPathThatIsNoRegularFile) {
    second_run s(canonical(archive_of({pattern(3000, 1), pattern(100, 2)})), "old", "new");
    // The constructor of second_run has put a regular file here. Each case removes it and places
    // its own kind of entry at the same path.
    const fs::path at = s.dir / "data/sub/f0.bin";
    const std::string quoted_path = "\"data/sub/f0.bin\"";
    struct fault {
        const char* name;
        std::function<void()> make;
        std::string message;  // empty: counts as absent, the record is kept
    };
    // The first three cases open or could be opened but are refused by their type; /dev/zero would
    // otherwise supply bytes without end. Opening a socket fails in the system call itself, hence
    // its different message. The last two links lead to no file and count as no replacement, so
    // their message is empty.
    const std::vector<fault> faults = {
        {"folder", [&] { fs::create_directory(at); }, quoted_path + " is not a regular file"},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, quoted_path + " is not a regular file"},
        {"link to a device", [&] { fs::create_symlink("/dev/zero", at); }, quoted_path + " is not a regular file"},
        {"socket",
         [&] {
             // bind() creates the socket's entry in the file system, and the entry stays after
             // close(). sun_path is a small fixed array, so the length is checked first; the
             // strict comparison leaves a byte for the terminating zero, which addr{} has already
             // set.
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             const std::string p = at.string();
             ASSERT_LT(p.size(), sizeof addr.sun_path);
             std::copy(p.begin(), p.end(), addr.sun_path);
             ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
             close(fd);
         },
         "cannot open " + quoted_path + ": No such device or address"},
        {"dangling link", [&] { fs::create_symlink("nowhere", at); }, ""},
        {"link to itself", [&] { fs::create_symlink("f0.bin", at); }, ""},
    };
    for (const fault& f : faults) {
        s.reset();
        // remove_all() handles a folder as well as a single entry and removes a link itself, not
        // what it points to, so /dev/zero is not touched.
        fs::remove_all(at);
        f.make();
        // A tool that waited on the FIFO would be killed here, and fail.
        const run_result r = run_tool_in_with(s.dir.path, {}, {.kill_after = std::chrono::seconds(60)});
        // With the entry counted as absent, the rebuild keeps the stored file. The backup is
        // already in canonical form, so the new archive equals it byte for byte, and as old_image
        // holds another replacement, this also proves that the archive was rewritten.
        if (f.message.empty()) {
            EXPECT_EQ(r.status, 0) << f.name << ": " << r.err;
            EXPECT_EQ(r.out, lines_for("data.vfs")) << f.name;
            EXPECT_TRUE(read_file(s.dir / "data.vfs") == s.backup) << f.name << ": every record kept as stored";
            EXPECT_TRUE(read_file(s.dir / "data.vfs.original") == s.backup) << f.name;
        } else {
            EXPECT_EQ(r.status, 1) << f.name;
            // The "Replacing" line is printed before the replacement is opened, so it appears even
            // though the run then fails.
            EXPECT_EQ(r.out, blob_line + "Replacing /sub/f0.bin\n") << f.name;
            EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: cannot read the replacement file: " + f.message + "\n")
                << f.name;
            s.expect_intact(false, f.name);
        }
        EXPECT_EQ(temp_files_in(s.dir.path), std::vector<std::string>{}) << f.name;
    }
}

namespace {

// Backups that are damaged in one way each, with the start of the message
// that names the damage and the progress lines printed before it.
struct malformed_backup {
    const char* name;
    std::function<std::string()> bytes;
    // Only the start of the error is given, because some messages go on with positions or sizes
    // that the test does not fix. out holds the progress lines and so tells how far the tool came
    // before it noticed the damage: empty means during the first checks.
    std::string message;
    std::string out;
};

std::vector<malformed_backup> malformed_backups() {
    // Starts from a valid archive of two files, applies one change and then encodes it, so that a
    // case differs from a good backup in a single respect. Damage that the test structures cannot
    // express is made in the encoded bytes instead.
    const auto with = [](std::function<void(test_archive&)> change) {
        test_archive a = archive_of({"one", "two"});
        change(a);
        return canonical(a);
    };
    const std::string damaged = "the backup \"b.vfs.original\" is damaged: ";
    return {
        {"not VFS3", [] { return std::string("PK\3\4 not an archive"); },
         "the backup \"b.vfs.original\" is not a VFS3 archive (it does not begin with \"VFS3\")", ""},
        {"folder cycle", [&] { return with([](test_archive& a) { a.folders[0].parent_id = 1; }); },
         damaged + "the parent_id links from folder record 0 never reach a root", ""},
        {"invalid UTF-8 name", [&] { return with([](test_archive& a) { a.files[1].name = "bad\xC3("; }); },
         damaged + "file name 1 at byte ", ""},
        {"table_size not a multiple of 4",
         [&] {
             // The archive is encoded unchanged and then patched. At chunk_table_offset lies the
             // 4-byte chunk_table_size, so + 4 is the first byte of table 0's own table_size. The
             // value 6 is not a whole number of 4-byte entries.
             std::string b = with([](test_archive&) {});
             const archive_layout l = layout_of(archive_of({"one", "two"}));
             b[l.chunk_table_offset + 4] = 6;
             return b;
         },
         damaged + "table_size of chunk table 0 at byte ", ""},
        {"stored data past the end",
         [&] { return with([](test_archive& a) { a.files[1].cmp_size = 1 << 20; }); },
         "the stored data of file record 1 (\"/sub/f1.bin\"), 1048576 bytes at byte ", blob_line},
        {"file ids twice",
         [&] {
             // Both records claim file_id 0, so id 1 has no owner. The tables and names are
             // spelled out, two of each, to keep the rest consistent; -3 fits the three bytes of
             // "one" and of "two". The mismatch is found after the data has been gone through,
             // hence the two progress lines.
             return with([](test_archive& a) {
                 a.files[1].file_id = 0;
                 a.chunk_tables = {{-3}, {-3}};
                 a.filenames = {"f0.bin", "f1.bin"};
             });
         },
         damaged + "no file record has file_id 1; the 2 file records must have the file_ids 0 to 1, each once",
         blob_line + "Rebuilding file tables...\n"},
        {"a deep chain of folders, paths quadratic in its depth",
         [] {
             // Folder k has k + 1 names of 64 bytes in its path. Summed over 20000 folders, with a
             // separator for each name, that is 65 * 20000 * 20001 / 2, about 13 GB of paths, from
             // about 1.3 MB of names in the backup. The tool has to refuse this before it builds
             // them.
             test_archive a;
             a.folders.push_back({.name = std::string(64, 'd')});
             for (int k = 1; k < 20000; ++k) a.folders.push_back({.name = std::string(64, 'd'), .parent_id = k - 1});
             return canonical(a);
         },
         damaged + "the folder and file records would take ", ""},
        {"thousands of records sharing one 1 MiB chunk table",
         [] {
             // 1 << 18 entries of 4 bytes are 1 MiB, stored once. All 2000 records refer to it
             // through file_id 0, so a copy for each record would take nearly 2 GiB.
             test_archive a;
             a.folders = {{.name = ""}};
             for (int k = 0; k < 2000; ++k) a.files.push_back({.name = "f", .file_id = 0});
             a.chunk_tables = {std::vector<int32_t>(1 << 18, -1)};
             a.filenames = {"f"};
             return canonical(a);
         },
         damaged + "the folder and file records would take ", ""},
        {"thousands of records each copying most of the backup",
         [] {
             // Record k begins 16 * k bytes in and runs to the end of the same 1 MiB: the last
             // one, k = 1999, starts at 31984 and still covers 1016592 bytes. Writing each
             // record's data separately would take about 2 GB from a backup of little more than 1
             // MiB.
             test_archive a;
             a.folders = {{.name = ""}};
             a.files.push_back({.name = "f0", .data = pattern(1 << 20, 5)});
             for (int k = 1; k < 2000; ++k)
                 a.files.push_back({.name = "f" + std::to_string(k),
                                    .offset = uint64_t(16 * k),
                                    .cmp_size = uint64_t((1 << 20) - 16 * k),
                                    .chunk_table = std::vector<int32_t>{-1}});
             return canonical(a);
         },
         damaged + "the stored data that its file records point to overlaps so much that the new data block would take ",
         ""},
    };
}

}  // namespace

TEST(Fault, AMalformedArchiveSecondOfThreeStopsTheBatch) {
    for (const malformed_backup& m : malformed_backups()) {
        temp_dir dir;
        // All three have been rebuilt before; a/ now holds a replacement.
        const std::string a_backup = canonical(archive_of({"a0", "a1"}));
        // c.vfs has a replacement waiting, as a.vfs does, so a batch that went on past b.vfs would
        // change c.vfs visibly.
        const std::string c_backup = canonical(archive_of({"c0"}));
        const std::string b_backup = m.bytes();
        write_file(dir / "a.vfs.original", a_backup);
        write_file(dir / "a.vfs", "a: previous output");
        write_file(dir / "a/sub/f1.bin", "new a1");
        write_file(dir / "b.vfs.original", b_backup);
        write_file(dir / "b.vfs", "b: previous output");
        write_file(dir / "c.vfs.original", c_backup);
        write_file(dir / "c.vfs", "c: previous output");
        write_file(dir / "c/sub/f0.bin", "new c0");

        const run_result r = run_tool_in(dir.path);
        EXPECT_EQ(r.status, 1) << m.name;
        // The output holds the full lines of a.vfs, then those that b.vfs reached, and nothing of
        // c.vfs. This fixes the order of the batch as well as the place where it stops.
        EXPECT_EQ(r.out, lines_for("a.vfs", "Replacing /sub/f1.bin\n") + m.out) << m.name;
        EXPECT_TRUE(is_one_line(r.err)) << m.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind("insert_into_vfs: b.vfs: " + m.message, 0), 0u) << m.name << ": " << r.err;
        // The archive finished before the error keeps its new content. The expected image is built
        // independently: the replaced file has a chunk table with the single entry -6, for the six
        // bytes of "new a1".
        EXPECT_EQ(read_file(dir / "a.vfs"), canonical([] {
                      test_archive a = archive_of({"a0", "new a1"});
                      a.files[1].chunk_table = std::vector<int32_t>{-6};
                      return a;
                  }()))
            << m.name;
        EXPECT_EQ(read_file(dir / "a.vfs.original"), a_backup) << m.name;
        EXPECT_EQ(read_file(dir / "b.vfs"), "b: previous output") << m.name;
        EXPECT_TRUE(read_file(dir / "b.vfs.original") == b_backup) << m.name;
        EXPECT_EQ(read_file(dir / "c.vfs"), "c: previous output") << m.name;
        EXPECT_EQ(read_file(dir / "c.vfs.original"), c_backup) << m.name;
        EXPECT_EQ(temp_files_in(dir.path), std::vector<std::string>{}) << m.name;
    }
}

TEST(Fault, ABackupCutAtEveryStructuralBoundary) {
    // Two folders ("" and "sub") and two files: fields end at 172, the data
    // block is 176..224, chunk tables 224..244, names 244..281.
    const test_archive a = [] {
        test_archive t;
        t.folders = {{.name = ""}, {.name = "sub", .parent_id = 0}};
        t.files = {{.name = "x.bin", .folder_id = 0, .data = "hello"},
                   {.name = "y.bin", .folder_id = 1, .data = std::string(20, 'y')}};
        return t;
    }();
    const std::string whole = canonical(a);
    // These three checks tie the positions written out in the table below to the real layout. The
    // header and two folder records of 28 bytes end at 72, the file count and two records of 40 at
    // 156, two 8-byte offsets at 172. The data takes 16 and 32 bytes with its padding, the chunk
    // tables 4 + 2 * 8, and the names 22 + 15, which gives 281.
    ASSERT_EQ(whole.size(), 281u);
    ASSERT_EQ(layout_of(a).chunk_table_offset, 224u);
    ASSERT_EQ(layout_of(a).dictionary_offset, 244u);

    struct cut {
        // The number of bytes that are kept, so the first missing byte has this position.
        size_t at;
        std::string field;  // the field that the cut leaves short, with its position
        size_t needs;
    };
    // Most cuts fall on the start of a field, which is then missing entirely; 30, 155, 255 and 280
    // fall inside one. A cut at 30 leaves 14 of the 28 bytes of folder record 0, and the message
    // still names its start, byte 16. Cuts in the data block are reported at 224, the first field
    // read after it. Folder name 0 is empty and needs no bytes, so it has no row of its own.
    const std::vector<cut> cuts = {
        {0, "", 0},
        {3, "", 0},
        {4, "header_size at byte 4", 4},
        {8, "version at byte 8", 4},
        {12, "num_folders at byte 12", 4},
        {16, "folder record 0 at byte 16", 28},
        {30, "folder record 0 at byte 16", 28},
        {44, "folder record 1 at byte 44", 28},
        {72, "num_files at byte 72", 4},
        {76, "file record 0 at byte 76", 40},
        {116, "file record 1 at byte 116", 40},
        {155, "file record 1 at byte 116", 40},
        {156, "chunk_table_offset at byte 156", 8},
        {164, "dictionary_offset at byte 164", 8},
        {172, "chunk_table_size at byte 224", 4},  // alignment bytes
        {176, "chunk_table_size at byte 224", 4},  // the data block
        {200, "chunk_table_size at byte 224", 4},
        {224, "chunk_table_size at byte 224", 4},
        {228, "table_size of chunk table 0 at byte 228", 4},
        {232, "entries of chunk table 0 at byte 232", 4},
        {236, "table_size of chunk table 1 at byte 236", 4},
        {240, "entries of chunk table 1 at byte 240", 4},
        {244, "num_filenames at byte 244", 4},
        {248, "length of file name 0 at byte 248", 4},
        {252, "file name 0 at byte 252", 5},
        {255, "file name 0 at byte 252", 5},
        {257, "length of file name 1 at byte 257", 4},
        {261, "file name 1 at byte 261", 5},
        {266, "num_dir_names at byte 266", 4},
        {270, "length of folder name 0 at byte 270", 4},
        {274, "length of folder name 1 at byte 274", 4},
        {278, "folder name 1 at byte 278", 3},
        {280, "folder name 1 at byte 278", 3},
    };
    // One folder serves all the cuts, since both files are written anew for each. A temporary file
    // left by one cut would also show up in the checks of the next.
    temp_dir dir;
    for (const cut& c : cuts) {
        const std::string backup = whole.substr(0, c.at);
        write_file(dir / "data.vfs.original", backup);
        write_file(dir / "data.vfs", "previous output");
        const run_result r = run_tool_in(dir.path);
        const std::string what =
            c.field.empty() ? "is not a VFS3 archive (it does not begin with \"VFS3\")"
                            : "is damaged: truncated archive: " + c.field + " needs " + std::to_string(c.needs) +
                                  " bytes, but the file ends at byte " + std::to_string(c.at);
        EXPECT_EQ(r.status, 1) << "cut at " << c.at;
        EXPECT_EQ(r.out, "") << "cut at " << c.at;
        EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: the backup \"data.vfs.original\" " + what + "\n");
        EXPECT_EQ(read_file(dir / "data.vfs.original"), backup) << "cut at " << c.at;
        EXPECT_EQ(read_file(dir / "data.vfs"), "previous output") << "cut at " << c.at;
        EXPECT_EQ(temp_files_in(dir.path), std::vector<std::string>{}) << "cut at " << c.at;
    }
}

namespace {

// Everything in a folder, recursively, but the tool's own copy: each
// entry's kind, and a file's bytes.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
    // Keyed by relative path, so that two states compare equal when they have the same entries
    // with the same kinds and contents. Permissions are not recorded, and tests may change them
    // between two snapshots.
    std::map<std::string, std::string> state;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        // The tool is copied into the folder for the run, so it may be missing from the state
        // taken before and present in the one taken after.
        if (name == "insert_into_vfs") continue;
        // symlink_status() describes a link itself and does not follow it. Only regular files are
        // opened for their bytes; opening a FIFO for reading would wait for a writer and hang the
        // test.
        const fs::file_status st = e.symlink_status();
        if (fs::is_regular_file(st)) {
            state[name] = "file: " + read_whole(e.path());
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

TEST(Fault, AFailedFirstRunLeavesTheFolderAsItFoundIt) {
    // Both the archive, a little over 53000 bytes, and the image with the 60000-byte replacement
    // are larger than the 30000 bytes allowed in the last case. The limit concerns writing, so the
    // existing archive is no obstacle and the new one is.
    const std::string whole = canonical(archive_of({pattern(50000, 1), pattern(3000, 2)}));
    struct first_run {
        const char* name;
        std::function<void(const fs::path& dir)> make;
        std::string message;  // the start of the error, after "insert_into_vfs: data.vfs: "
        std::optional<uint64_t> file_size_limit = {};
    };
    // The ending expected of each error. A first run renames the archive before it reads it, which
    // is why the messages below speak of data.vfs.original although the user had only data.vfs,
    // and why a failure must undo the rename.
    const std::string renamed_back = "; the archive was left as it was (renamed back from \"data.vfs.original\")\n";
    const std::vector<first_run> runs = {
        {"not VFS3", [](const fs::path& d) { write_file(d / "data.vfs", "PK\3\4 not an archive"); },
         "the backup \"data.vfs.original\" is not a VFS3 archive (it does not begin with \"VFS3\")"},
        {"truncated", [&](const fs::path& d) { write_file(d / "data.vfs", whole.substr(0, 150)); },
         "the backup \"data.vfs.original\" is damaged: truncated archive: file record 1 at byte 116 needs 40 bytes, "
         "but the file ends at byte 150"},
        {"a folder named data.vfs", [](const fs::path& d) { write_file(d / "data.vfs/inside", "x"); },
         "cannot open the backup: \"data.vfs.original\" is not a regular file"},
        {"a FIFO named data.vfs", [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "data.vfs").c_str(), 0644), 0); },
         "cannot open the backup: \"data.vfs.original\" is not a regular file"},
        {"a folder at a replacement path",
         [&](const fs::path& d) {
             write_file(d / "data.vfs", whole);
             fs::create_directories(d / "data/sub/f1.bin");
         },
         "cannot read the replacement file: \"data/sub/f1.bin\" is not a regular file"},
        {"the file-size limit while writing",
         [&](const fs::path& d) {
             write_file(d / "data.vfs", whole);
             write_file(d / "data/sub/f0.bin", pattern(60000, 3));
         },
         "cannot write ", 30000},
    };
    for (const first_run& run : runs) {
        // No argument makes the tool look for archives in its folder; the second list names the
        // archive. Entries that are no regular file must be handled the same way in both modes.
        for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"data.vfs"}}) {
            const std::string context = std::string(run.name) + (args.empty() ? ", batch mode" : ", argument mode");
            temp_dir dir;
            run.make(dir.path);
            // Taken before the run, so it includes entries such as the FIFO or the folder with its
            // content. The later comparison proves that these too were renamed back whole.
            const std::map<std::string, std::string> before = folder_state(dir.path);
            const run_result r = run_tool_in_with(dir.path, args,
                                                  {.file_size_limit = run.file_size_limit,
                                                   .kill_after = std::chrono::seconds(60)});
            EXPECT_EQ(r.status, 1) << context;
            EXPECT_TRUE(is_one_line(r.err)) << context << ": " << r.err;
            EXPECT_EQ(r.err.rfind("insert_into_vfs: data.vfs: " + run.message, 0), 0u) << context << ": " << r.err;
            EXPECT_TRUE(r.err.ends_with(renamed_back)) << context << ": " << r.err;
            EXPECT_TRUE(folder_state(dir.path) == before) << context << ": the folder changed";
            // Looks at the entry itself, so that even a dangling link under the backup's name
            // would be noticed.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "data.vfs.original"))) << context;
        }
    }
}

TEST(Fault, TheLongestArchiveNameWhoseBackupNameFitsIsRebuilt) {
    // The file system takes names of up to 255 bytes, and the backup's name
    // is 9 longer than the archive's: the new archive's temporary name must
    // fit wherever those do.
    const std::string name = std::string(255 - backup_suffix_length - 4, 'n') + ".vfs";
    // The name is 242 letters and ".vfs", 246 bytes, and its backup's name is exactly 255. A
    // temporary name that added more than 9 bytes to the full archive name would be refused by the
    // file system.
    temp_dir dir;
    write_file(dir / name, canonical(archive_of({"stored"})));
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    // The exact list shows that the backup was made and that no temporary file remains beside the
    // tool, the archive and the backup.
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"insert_into_vfs", name, name + ".original"}));
    EXPECT_TRUE(read_whole(dir / name) == read_whole(dir / (name + ".original")));
}

TEST(Fault, WhatTheUserMayNotWriteIsLeftAlone) {
    // Root may write anything: as root, the tool runs as the user nobody,
    // and every entry gets the permissions the case gives it.
    const bool as_root = geteuid() == 0;
    const std::string original = canonical(archive_of({"stored"}));
    // In octal these sets are 0444 for read_only, 0666 for read_write, 0777 for open_folder and
    // 0555 for closed_folder. The rights are the same for owner, group and others, so a case means
    // the same whether the tool runs as the owner or as another user.
    constexpr fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    constexpr fs::perms read_write = read_only | fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    constexpr fs::perms open_folder = fs::perms::all;
    constexpr fs::perms closed_folder = read_only | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    struct protection_case {
        const char* what;
        // Decides whether a backup exists beforehand. Without one the archive holds the original
        // and the tool would have to rename it; with one the archive is mere output and the tool
        // would only replace it.
        bool first_run;
        fs::perms archive;
        fs::perms folder;
        std::string message;
    };
    // Renaming or replacing a file needs write permission on its folder, not on the file. In an
    // open folder the system would let both through, so the refusal has to come from a check by
    // the tool.
    const std::string refused = "the archive may not be written (Permission denied); nothing was changed";
    const std::vector<protection_case> cases = {
        // Without the test, the rename to the backup and the new archive
        // would replace the protected archive as if it were not.
        {"a write-protected archive, first run", true, read_only, open_folder, refused},
        {"a write-protected archive, later run", false, read_only, open_folder, refused},
        {"a write-protected folder, first run", true, read_write, closed_folder,
         "cannot make the backup: cannot rename \"data.vfs\" to \"data.vfs.original\": Permission denied"},
    };
    for (const protection_case& c : cases) {
        temp_dir dir;
        write_file(dir / "data.vfs", c.first_run ? original : "output of an earlier run");
        if (!c.first_run) write_file(dir / "data.vfs.original", original);
        write_file(dir / "data/sub/f0.bin", "replacement");
        fs::copy_file(INSERT_INTO_VFS_EXE, dir / "insert_into_vfs");  // before the folder is closed
        // Taken before the permissions change, which is possible because folder_state() does not
        // record them. The tool's own copy is already there but is left out of the state.
        const std::map<std::string, std::string> before = folder_state(dir.path);
        fs::permissions(dir / "data.vfs", c.archive);
        fs::permissions(dir.path, c.folder);
        const run_result r = run_tool_in_with(dir.path, {}, {.user = as_root ? std::optional<unsigned>(65534) : std::nullopt});
        // Gives the owner access to the folder again before anything else is checked. Without
        // write permission an ordinary user could not remove the entries in it when the test
        // cleans up.
        fs::permissions(dir.path, fs::perms::owner_all, fs::perm_options::add);
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: " + c.message + "\n") << c.what;
        EXPECT_TRUE(folder_state(dir.path) == before) << c.what << ": the folder changed";
    }
}

namespace {

// A build with AddressSanitizer, whose runtime reads /proc itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. The latter is
// tested in a nested #if because a preprocessor that does not know __has_feature could not parse
// it in the same condition.
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif
#else
constexpr bool sanitized_build = false;
#endif

}  // namespace

TEST(Fault, WithoutProcTheToolSaysSoOnOneLine) {
    // Linux names the running executable only through /proc; a minimal
    // container or a chroot may not have it.
    if (sanitized_build) GTEST_SKIP() << "the sanitizers' runtime needs /proc itself";
    temp_dir dir;
    write_file(dir / "data.vfs", canonical(archive_of({"stored"})));
    const run_result batch = run_tool_in_with(dir.path, {}, {.without_proc = true});
    // Status 124 is how the test helper's run reports that /proc could not be hidden, so the tool
    // itself was not tested and the case is skipped.
    if (batch.status == 124) GTEST_SKIP() << "no mount namespace to hide /proc in (needs root)";
    EXPECT_EQ(batch.status, 1) << batch.err;
    EXPECT_EQ(batch.out, "");
    EXPECT_EQ(batch.err, "insert_into_vfs: cannot find the tool's own folder: cannot read the link \"/proc/self/exe\": "
                         "No such file or directory\n");
    // The failure comes before the tool looks for archives: data.vfs has not been renamed and no
    // backup exists.
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"data.vfs", "insert_into_vfs"}));
    // The help text does not depend on the tool's folder, so it must work without /proc and print
    // nothing to the error stream.
    const run_result help = run_tool_in_with(dir.path, {"--help"}, {.without_proc = true});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
}
