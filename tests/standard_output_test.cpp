// Standard output that does not reach its place (a full disk, a device that
// takes nothing) fails the run with one line on the error stream and status
// 1: a listing or a run's record that is lost is no success. Standard
// streams that are closed, or that a starter never gave, neither reach a
// file the tool writes nor fail a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_paths.h"
#include "test_support.h"
#include "vfs_builder.h"

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace vfs_test;

#ifdef __linux__

namespace {

// Runs program with args in cwd, standard output to /dev/full, which takes
// no byte ("No space left on device").
run_result run_into_full_device(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const std::filesystem::path& cwd) {
    return run_program_with(program, args, cwd, {.standard_output = "/dev/full"});
}

}  // namespace

TEST(StandardOutput, AFullDeviceFailsBothPrograms) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    temp_dir dir;
    const std::string archive = canonical(files_in_sub({"stored"}));
    std::filesystem::copy_file(INSERT_INTO_VFS_EXE, dir / "insert_into_vfs");
    const std::filesystem::path tool = dir / "insert_into_vfs";
    struct full_case {
        const char* what;
        std::filesystem::path program;
        std::vector<std::string> args;
        std::string err;
    };
    const std::string no_space = ": No space left on device\n";
    const std::vector<full_case> cases = {
        {"a listing",
         LIST_VFS_EXE,
         {"data.vfs"},
         "list_vfs: data.vfs: cannot write the listing to standard output" + no_space},
        {"list_vfs --help", LIST_VFS_EXE, {"--help"}, "list_vfs: cannot write to standard output" + no_space},
        // The progress lines are lost as the run goes; the run is done, and
        // says at its end that its record is lost, and why.
        {"a rebuild", tool, {}, "insert_into_vfs: cannot write to standard output" + no_space},
        {"insert_into_vfs --help", tool, {"--help"}, "insert_into_vfs: cannot write to standard output" + no_space},
    };
    for (const full_case& c : cases) {
        write_file(dir / "data.vfs", archive);
        const run_result r = run_into_full_device(c.program, c.args, dir.path);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    // A failure of the run itself keeps its own line and status.
    write_file(dir / "bad.vfs", "PK not an archive");
    const run_result r = run_into_full_device(LIST_VFS_EXE, {"bad.vfs"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "list_vfs: bad.vfs: the archive is not a VFS3 archive (it does not begin with \"VFS3\")\n");
}

namespace {

// One 16 KiB file first, then 60 files in a folder with a long name, all 60
// replaced by empty files: the "Replacing" lines are long and many, and the
// first file's data lies where they would land in a file given the number
// of a closed standard output.
test_archive long_names_after_a_large_file() {
    test_archive a;
    a.folders = {{""}, {std::string(100, 'x'), 0}};
    a.files.push_back({"first.bin", 0, byte_pattern(16 * 1024, 7)});
    for (int k = 0; k < 60; ++k) a.files.push_back({"f" + std::to_string(k) + ".bin", 1, byte_pattern(40, k)});
    return a;
}

void put_empty_replacements(const temp_dir& dir) {
    const std::filesystem::path folder = dir / ("data/" + std::string(100, 'x'));
    std::filesystem::create_directories(folder);
    for (int k = 0; k < 60; ++k) write_file(folder / ("f" + std::to_string(k) + ".bin"), std::string());
}

}  // namespace

TEST(StandardOutput, ClosedStandardStreamsNeverReachTheArchive) {
    const std::string backup = canonical(long_names_after_a_large_file());
    // The archive that a run with all three streams open writes.
    std::string expected;
    {
        temp_dir dir;
        write_file(dir / "data.vfs", backup);
        put_empty_replacements(dir);
        const run_result r = run_tool_in(dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        expected = read_file(dir / "data.vfs");
        ASSERT_NE(expected, backup);
    }
    struct closed_case {
        const char* what;
        std::vector<int> closed;
        std::vector<std::string> args;
    };
    const std::vector<closed_case> cases = {
        {"standard input closed", {0}, {}},
        {"standard output closed", {1}, {}},
        {"error stream closed", {2}, {}},
        {"all three closed", {0, 1, 2}, {}},
        {"standard output closed, argument mode", {1}, {"data.vfs"}},
    };
    for (const closed_case& c : cases) {
        for (const bool first_run : {true, false}) {
            temp_dir dir;
            write_file(dir / "data.vfs", first_run ? backup : expected);
            if (!first_run) write_file(dir / "data.vfs.original", backup);
            put_empty_replacements(dir);
            const run_result r = run_tool_in_with(dir.path, c.args, {.closed_descriptors = c.closed});
            const std::string context = std::string(c.what) + (first_run ? ", first run" : ", later run");
            EXPECT_EQ(r.status, 0) << context << ": " << r.err;
            EXPECT_EQ(read_file(dir / "data.vfs"), expected) << context;
            EXPECT_EQ(read_file(dir / "data.vfs.original"), backup) << context;
            EXPECT_EQ(temp_files_in(dir.path), std::vector<std::string>()) << context;
        }
    }
    // The listing reads only, and ends well with any stream closed.
    temp_dir dir;
    write_file(dir / "data.vfs", backup);
    for (const std::vector<int>& closed : {std::vector<int>{0}, {1}, {2}, {0, 1, 2}}) {
        const run_result r = run_program_with(LIST_VFS_EXE, {"data.vfs"}, dir.path, {.closed_descriptors = closed});
        EXPECT_EQ(r.status, 0) << closed.size() << " " << closed.front() << ": " << r.err;
        EXPECT_EQ(read_file(dir / "data.vfs"), backup);
    }
}


// The warnings that a rebuild prints while it writes the new archive go to
// the error stream. Closed at the start, that number is the first a file
// gets; in a later run the archive's check closes it again just before the
// new archive is made, which would then take it and the warnings with it.
// Here they are many and long, more bytes than the whole archive, so that
// no write of the archive's own covers them.
TEST(StandardOutput, AClosedErrorStreamNeverTakesTheWarningsIntoTheArchive) {
    test_archive a;
    a.folders = {{.name = ""}, {.name = "..", .parent_id = 0}, {.name = "sub", .parent_id = 0}};
    a.files = {{.name = "f.bin", .folder_id = 2, .data = byte_pattern(500, 3)}};
    for (int k = 0; k < 100; ++k)
        a.files.push_back({.name = "secret" + std::to_string(k), .folder_id = 1, .data = "s"});
    const std::string backup = canonical(a);
    const auto put_replacement = [](const temp_dir& dir) { write_file(dir / "data/sub/f.bin", "replacement"); };
    std::string expected;
    {
        temp_dir dir;
        write_file(dir / "data.vfs", backup);
        put_replacement(dir);
        const run_result r = run_tool_in(dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_GT(r.err.size(), backup.size()) << r.err;
        expected = read_file(dir / "data.vfs");
    }
    for (const std::vector<int>& closed : {std::vector<int>{2}, {1, 2}, {0, 1, 2}}) {
        for (const bool first_run : {true, false}) {
            temp_dir dir;
            write_file(dir / "data.vfs", first_run ? backup : expected);
            if (!first_run) write_file(dir / "data.vfs.original", backup);
            put_replacement(dir);
            const run_result r = run_tool_in_with(dir.path, {}, {.closed_descriptors = closed});
            const std::string context = testing::PrintToString(closed) + (first_run ? " closed, first run" : " closed");
            EXPECT_EQ(r.status, 0) << context;
            const std::string archive = read_file(dir / "data.vfs");
            EXPECT_TRUE(archive == expected) << context << ": " << archive.size() << " bytes, not " << expected.size();
            EXPECT_TRUE(read_file(dir / "data.vfs.original") == backup) << context;
        }
    }
}

#endif

#ifdef _WIN32

// A mod manager, a scheduled task or a script may start the tool with no
// window (CREATE_NO_WINDOW) or with no console at all (DETACHED_PROCESS),
// without standard handles. Nobody can answer a pause there: the run ends
// by itself, with the status of the rebuild, and the rebuild is done.
TEST(StandardOutput, StartedHiddenOrDetachedTheRunEndsByItself) {
    const std::string backup = canonical(files_in_sub({"stored", "kept"}));
    std::string expected;
    {
        temp_dir dir;
        write_file(dir / "data.vfs", backup);
        write_file(dir / "data/sub/f0.bin", "replacement");
        const run_result r = run_tool_in(dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        expected = read_file(dir / "data.vfs");
    }
    struct start_case {
        const char* how;
        const char* program;  // file name in the folder
        std::vector<std::string> args;
        bool rebuilds;
    };
    const std::vector<start_case> cases = {
        {"hidden", "insert_into_vfs.exe", {}, true},
        {"detached", "insert_into_vfs.exe", {}, true},
        {"detached", "insert_into_vfs.exe", {"data.vfs"}, true},
        {"hidden", "list_vfs.exe", {"data.vfs"}, false},
        {"detached", "list_vfs.exe", {"data.vfs"}, false},
    };
    for (const start_case& c : cases) {
        temp_dir dir;
        write_file(dir / "data.vfs", backup);
        write_file(dir / "data/sub/f0.bin", "replacement");
        std::filesystem::copy_file(INSERT_INTO_VFS_EXE, dir / "insert_into_vfs.exe");
        std::filesystem::copy_file(LIST_VFS_EXE, dir / "list_vfs.exe");
        std::vector<std::string> args = {c.how, "60000", vfs::path_to_utf8(dir / c.program)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string context = std::string(c.program) + " " + c.how;
        const run_result r = run_program(START_PROGRAM_EXE, args, dir.path);
        EXPECT_EQ(r.out, "ended 0\n") << context << ": " << r.err;
        EXPECT_EQ(read_file(dir / "data.vfs"), c.rebuilds ? expected : backup) << context;
        EXPECT_EQ(std::filesystem::exists(dir / "data.vfs.original"), c.rebuilds) << context;
    }
}

#endif
