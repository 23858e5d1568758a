// Standard output that does not reach its place (a full disk, a device that
// takes nothing) fails the run with one line on the error stream and status
// 1: a listing or a run's record that is lost is no success.
#include <gtest/gtest.h>

#include "test_support.h"
#include "vfs_builder.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace vfs_test;

#ifdef __linux__

namespace {

// Runs program with args in cwd, standard output to /dev/full, which takes
// no byte ("No space left on device"); gives the status and the error
// stream.
std::pair<int, std::string> run_into_full_device(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 const std::filesystem::path& cwd) {
    temp_dir io;
    const auto err_path = io / "err";
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        const int out = ::open("/dev/full", O_WRONLY);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) ::_exit(125);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(err_path)};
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
        const auto [status, err] = run_into_full_device(c.program, c.args, dir.path);
        EXPECT_EQ(status, 1) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
    }
    // A failure of the run itself keeps its own line and status.
    write_file(dir / "bad.vfs", "PK not an archive");
    const auto [status, err] = run_into_full_device(LIST_VFS_EXE, {"bad.vfs"}, dir.path);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "list_vfs: bad.vfs: the archive is not a VFS3 archive (it does not begin with \"VFS3\")\n");
}

#endif
