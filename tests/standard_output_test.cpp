// Standard output that does not reach its place (a full disk, a device that
// takes nothing) fails the run with one line on the error stream and status
// 1: a listing or a run's record that is lost is no success.
#include <gtest/gtest.h>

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
        // says at its end that its record is lost.
        {"a rebuild", tool, {}, "insert_into_vfs: cannot write to standard output\n"},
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

#endif
