// The temporary files that runs leave when they are killed: each run
// removes those of runs that ended, and never the file of a run that is
// still going, nor one that another process holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "output_file.h"
#include "test_support.h"

#ifndef _WIN32
#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace vfs_test;
namespace fs = std::filesystem;

#ifndef _WIN32

namespace {

// A process that runs until it is killed, having done `setup` first, and
// said so through a pipe.
struct live_process {
    pid_t pid = -1;
    explicit live_process(const std::function<void()>& setup) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            setup();
            (void)::write(fds[1], "x", 1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char ready = 0;
        (void)::read(fds[0], &ready, 1);
        ::close(fds[0]);
    }
    ~live_process() { end(); }
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// The id of a process that has ended.
pid_t ended_process() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

std::string temp_name(pid_t pid, unsigned attempt = 0) {
    return std::string(vfs::temp_file_marker) + "-" + std::to_string(pid) + "-" + std::to_string(attempt);
}

}  // namespace

TEST(LeftoverFiles, OnlyFilesOfEndedRunsThatNobodyHoldsAreRemoved) {
    temp_dir dir;
    const fs::path target = dir / "data.vfs";
    write_file(target, "the archive");
    // A run that is writing its new archive under a temporary name.
    live_process writing([&] {
        static vfs::output_file out = vfs::create_output_file(target, {.unnamed = false});
        vfs::write_at(out, 0, std::as_bytes(std::span<const char>("new", 3)));
    });
    const std::vector<std::string> live = temp_files_in(dir.path);
    ASSERT_EQ(live.size(), 1u);
    {
        // Held under a lock while it is written.
        const int fd = ::open((dir / live[0]).c_str(), O_RDONLY);
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the live run's file is not locked";
        ::close(fd);
    }
    // Files of ended runs: one that nobody holds, and one that a process
    // holds under its lock (a run whose process id this one cannot see, as
    // from another container).
    const std::string left = temp_name(ended_process());
    const std::string held = temp_name(ended_process(), 1);
    write_file(dir / left, "left by a killed run");
    write_file(dir / held, "held elsewhere");
    live_process holding([&] {
        const int fd = ::open((dir / held).c_str(), O_RDONLY);
        (void)::flock(fd, LOCK_EX);
    });
    // Names that only look alike, and this process's own.
    const std::vector<std::string> others = {".insert_into_vfs-tmp-x-0", ".insert_into_vfs-tmpfile",
                                             temp_name(::getpid(), 7)};
    for (const std::string& name : others) write_file(dir / name, "not a leftover");

    vfs::remove_leftover_temp_files(target);
    std::vector<std::string> expected = {"data.vfs", held, live[0]};
    expected.insert(expected.end(), others.begin(), others.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_dir(dir.path), expected);

    // Once the run and the holder have ended, their files go too.
    writing.end();
    holding.end();
    vfs::remove_leftover_temp_files(target);
    expected = {"data.vfs"};
    expected.insert(expected.end(), others.begin(), others.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_dir(dir.path), expected);
    EXPECT_EQ(read_file(target), "the archive");
}

TEST(LeftoverFiles, ARunRemovesWhatKilledRunsLeft) {
    // Runs killed while they write under a temporary name (as on drives
    // without files that have no name) each leave their file; the next
    // run leaves nothing but the archive and its backup.
    temp_dir dir;
    write_file(dir / "data.vfs", "the archive");
    for (int k = 0; k < 3; ++k) {
        live_process killed([&] {
            static vfs::output_file out = vfs::create_output_file(dir / "data.vfs", {.unnamed = false});
            vfs::write_at(out, 0, std::as_bytes(std::span<const char>("partial", 7)));
        });
    }
    // Each killed run's start removed the file of the one before it.
    const std::vector<std::string> left = temp_files_in(dir.path);
    EXPECT_EQ(left.size(), 1u);
    vfs::output_file out = vfs::create_output_file(dir / "data.vfs", {.unnamed = false});
    const std::vector<std::string> now = temp_files_in(dir.path);
    ASSERT_EQ(now.size(), 1u) << "only this run's own";
    EXPECT_NE(now, left);
}

#endif
