// Runs interrupted at any moment, first runs as well as later ones: the
// archive's name holds the old archive or the complete new one at every
// instant (also under kill -9, where the file system has hard links), and
// the backup, once it exists, holds the original. Where the file system has
// no hard links the first run renames the archive away, and the catchable
// signals rename it back. The rebuild runs in a child process that the test
// interrupts; link_backup false stands for a file system without hard links.
#include <atomic>
#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "file_paths.h"
#include "insert_into_vfs.h"
#include "output_file.h"
#include "test_support.h"
#include "vfs_builder.h"

#ifndef _WIN32
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace vfs_test;
namespace fs = std::filesystem;

#ifndef _WIN32

namespace {

// Rebuilds archive in this process, printing nothing.
void rebuild_quietly(const fs::path& archive, bool link_backup = true) {
    std::ostringstream out, err;
    vfs::rebuild_vfs_file(vfs::path_to_utf8(archive), {}, {&out, &err}, link_backup);
}

// The image a complete run gives from backup with `replacement` at
// data/sub/f0.bin.
std::string image_of_run(const std::string& backup, const std::string& replacement) {
    temp_dir dir;
    write_file(dir / "data.vfs.original", backup);
    write_file(dir / "data/sub/f0.bin", replacement);
    rebuild_quietly(dir / "data.vfs");
    return read_file(dir / "data.vfs");
}

struct interrupted_run {
    int signal = 0;                   // what ended the child; 0 when it exited
    int status = -1;                  // its exit status
    bool archive_name_empty = false;  // seen without anything at the archive's name
};

// Rebuilds dir/data.vfs in a child process and sends it `sig` after
// `after` (unless it ends first); meanwhile looks at the archive's name as
// often as it can.
interrupted_run run_interrupted(const fs::path& dir, bool link_backup, std::chrono::microseconds after, int sig) {
    const fs::path archive = dir / "data.vfs";
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        try {
            rebuild_quietly(archive, link_backup);
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    }
    interrupted_run r;
    int wstatus = 0;
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + after;
    while (!(done = ::waitpid(pid, &wstatus, WNOHANG) == pid) && std::chrono::steady_clock::now() < deadline)
        if (::access(archive.c_str(), F_OK) != 0) r.archive_name_empty = true;
    if (!done) {
        ::kill(pid, sig);
        ::waitpid(pid, &wstatus, 0);
    }
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
}

}  // namespace

TEST(InterruptedRun, TheArchivesNameAlwaysHoldsAWholeArchive) {
    // About 4 MiB, so that a run takes a while.
    std::vector<std::string> contents;
    for (uint32_t k = 0; k < 4; ++k) contents.push_back(byte_pattern(1 << 20, k));
    const std::string original = canonical(files_in_sub(contents));
    const std::string old_image = image_of_run(original, byte_pattern(1 << 19, 1000));
    const std::string new_replacement = byte_pattern(1 << 19, 2000);
    const std::string new_image = image_of_run(original, new_replacement);
    ASSERT_NE(old_image, new_image);

    temp_dir dir;
    write_file(dir / "data/sub/f0.bin", new_replacement);
    // A first run finds the original alone; a later run the backup and the
    // archive of an earlier run.
    const auto set_up = [&](bool first_run) {
        // Removed first: a file emptied and written again is flushed to
        // disk on closing by some file systems, which takes long.
        for (const std::string& t : temp_files_in(dir.path)) fs::remove(dir / t);
        fs::remove(dir / "data.vfs.original");
        fs::remove(dir / "data.vfs");
        write_file(dir / "data.vfs", first_run ? original : old_image);
        if (!first_run) write_file(dir / "data.vfs.original", original);
    };
    // The longest of three complete runs sets the range of kill times.
    std::chrono::microseconds full_run{0};
    for (const bool first_run : {true, false, false}) {
        set_up(first_run);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(run_interrupted(dir.path, true, std::chrono::seconds(60), SIGKILL).status, 0);
        full_run = std::max(full_run, std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start));
    }

    std::mt19937 rng(2024);
    int interrupted = 0, interrupted_after_commit = 0, completed = 0;
    for (const int sig : {SIGKILL, SIGINT, SIGTERM, SIGHUP}) {
        for (const bool first_run : {true, false}) {
            for (const bool link_backup : {true, false}) {
                for (int round = 0; round < 6; ++round) {
                    set_up(first_run);
                    // Most of a child's time goes to starting and ending the
                    // process: two of three kills fall into the first third.
                    const int64_t span = round % 3 == 2 ? full_run.count() * 5 / 4 : full_run.count() / 3;
                    const auto after = std::chrono::microseconds(
                        std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(span, 1))(rng));
                    const interrupted_run r = run_interrupted(dir.path, link_backup, after, sig);
                    const std::string context = std::string(strsignal(sig)) +
                                                (first_run ? ", first run" : ", later run") +
                                                (link_backup ? ", hard links" : ", no hard links") + ", after " +
                                                std::to_string(after.count()) + " us";
                    ASSERT_TRUE(r.signal == sig || r.status == 0) << context << ": status " << r.status;
                    ++(r.signal == sig ? interrupted : completed);
                    if (r.signal == sig && fs::exists(dir / "data.vfs") && read_file(dir / "data.vfs") == new_image)
                        ++interrupted_after_commit;
                    const bool has_archive = fs::exists(dir / "data.vfs");
                    const bool has_backup = fs::exists(dir / "data.vfs.original");
                    const std::string before = first_run ? original : old_image;
                    if (has_archive) {
                        const std::string now = read_file(dir / "data.vfs");
                        EXPECT_TRUE(now == before || now == new_image)
                            << context << ": the archive is neither the old one nor the complete new one";
                        // The new archive is made from the backup, which stays.
                        EXPECT_TRUE(now != new_image || has_backup) << context;
                    }
                    if (has_backup) {
                        EXPECT_TRUE(read_file(dir / "data.vfs.original") == original) << context;
                    }
                    // Only a kill on a file system without hard links can
                    // catch a first run with the archive renamed away, and
                    // then the backup holds it.
                    if (link_backup || sig != SIGKILL) {
                        EXPECT_TRUE(has_archive) << context;
                    } else {
                        EXPECT_TRUE(has_archive || has_backup) << context;
                    }
                    if (link_backup) {
                        EXPECT_FALSE(r.archive_name_empty) << context << ": the archive's name was empty for a while";
                    }
                    if (sig != SIGKILL) {
                        // A caught signal leaves no unfinished file, and a
                        // first run that did not complete leaves no backup.
                        EXPECT_EQ(temp_files_in(dir.path), std::vector<std::string>{}) << context;
                        if (first_run && has_archive && read_file(dir / "data.vfs") == original) {
                            EXPECT_FALSE(has_backup) << context;
                        }
                    }
                    if (::testing::Test::HasFailure()) return;
                    // Whatever the run left, the next one completes the job
                    // (the leftovers of a kill aside, which it never takes
                    // for archives).
                    if (!has_archive || read_file(dir / "data.vfs") != new_image) rebuild_quietly(dir / "data.vfs");
                    EXPECT_TRUE(read_file(dir / "data.vfs") == new_image) << context;
                    EXPECT_TRUE(read_file(dir / "data.vfs.original") == original) << context;
                }
            }
        }
    }
    std::cout << "[ signals  ] " << interrupted << " runs interrupted (" << interrupted_after_commit
              << " of them with the new archive in place), " << completed << " completed; a full run takes "
              << full_run.count() << " us" << std::endl;
    EXPECT_GT(interrupted, 0);
}

TEST(InterruptedRun, ASignalUndoesTheBackupUntilTheRunIsSettled) {
    // The moments between the backup's making and the new archive's taking
    // its place, made exact: the signal comes right after the backup.
    struct backup_case {
        bool link;
        bool settled;
        vfs::backup_outcome made;
    };
    const std::vector<backup_case> cases = {
        {true, false, vfs::backup_outcome::linked},
        {false, false, vfs::backup_outcome::renamed},
        {true, true, vfs::backup_outcome::linked},
        {false, true, vfs::backup_outcome::renamed},
    };
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const backup_case& c : cases) {
            const std::string context =
                std::string(strsignal(sig)) + (c.link ? ", linked" : ", renamed") + (c.settled ? ", settled" : "");
            temp_dir dir;
            write_file(dir / "a.vfs", "the original");
            const run_result r = run_in_child([&] {
                if (vfs::make_backup_name(dir / "a.vfs", dir / "a.vfs.original", c.link) != c.made) return 3;
                if (c.settled) {
                    // As a run that completed: the new archive in place.
                    if (!c.link) write_file(dir / "a.vfs", "the new archive");
                    vfs::settle_backup_name();
                }
                ::raise(sig);
                return 0;
            });
            EXPECT_EQ(r.signal, sig) << context << ": status " << r.status;
            if (c.settled) {
                EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.vfs", "a.vfs.original"})) << context;
                EXPECT_EQ(read_file(dir / "a.vfs.original"), "the original") << context;
            } else {
                EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.vfs"}) << context;
                EXPECT_EQ(read_file(dir / "a.vfs"), "the original") << context;
            }
        }
    }
}

TEST(InterruptedRun, TheOldArchiveLeftAfterTheExchangeIsRemovedByASignal) {
    // Killed between the exchange of the names and the removal of the old
    // archive, a run would leave the old archive under the temporary name:
    // here the signal comes when the new archive is in place, with the
    // temporary name still registered as the commit leaves it until the
    // removal. Nothing but the new archive may stay.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        temp_dir dir;
        write_file(dir / "a.vfs", "the old archive");
        const run_result r = run_in_child([&] {
            vfs::output_file out = vfs::create_output_file(dir / "a.vfs", {.unnamed = false});
            const std::string bytes = "the new archive";
            vfs::write_at(out, 0, std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
            // The exchange itself, as the commit makes it, with the one
            // temporary file in the folder.
            const std::vector<std::string> temps = temp_files_in(dir.path);
            if (temps.size() != 1) return 5;
            if (::renameat2(AT_FDCWD, (dir / temps[0]).c_str(), AT_FDCWD, (dir / "a.vfs").c_str(), RENAME_EXCHANGE) !=
                0)
                return errno == EINVAL || errno == ENOSYS ? 4 : 3;
            ::raise(sig);
            return 0;
        });
        if (r.status == 4) GTEST_SKIP() << "no exchange of names here";
        EXPECT_EQ(r.signal, sig) << strsignal(sig) << ": status " << r.status;
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.vfs"}) << strsignal(sig);
        EXPECT_EQ(read_file(dir / "a.vfs"), "the new archive") << strsignal(sig);
    }
}

#endif

TEST(BackupName, ASecondNameOrARenameThatNeverReplaces) {
    struct name_case {
        const char* what;
        bool link;
        bool archive;  // a file at the archive's name
        bool backup;   // a file at the backup's name
        vfs::backup_outcome made;
        std::vector<std::string> after;  // the folder afterwards
    };
    const std::vector<name_case> cases = {
        {"a hard link", true, true, false, vfs::backup_outcome::linked, {"a.vfs", "a.vfs.original"}},
        {"a rename", false, true, false, vfs::backup_outcome::renamed, {"a.vfs.original"}},
        {"a backup there, link", true, true, true, vfs::backup_outcome::target_exists, {"a.vfs", "a.vfs.original"}},
        {"a backup there, rename", false, true, true, vfs::backup_outcome::target_exists, {"a.vfs", "a.vfs.original"}},
        {"no archive, link", true, false, false, vfs::backup_outcome::source_missing, {}},
        {"no archive, rename", false, false, false, vfs::backup_outcome::source_missing, {}},
    };
    for (const name_case& c : cases) {
        temp_dir dir;
        if (c.archive) write_file(dir / "a.vfs", "original");
        if (c.backup) write_file(dir / "a.vfs.original", "earlier backup");
        EXPECT_EQ(vfs::make_backup_name(dir / "a.vfs", dir / "a.vfs.original", c.link), c.made) << c.what;
        vfs::settle_backup_name();
        EXPECT_EQ(list_dir(dir.path), c.after) << c.what;
        if (c.archive && !c.backup) {
            EXPECT_EQ(read_file(dir / "a.vfs.original"), "original") << c.what;
        }
        if (c.backup) {
            EXPECT_EQ(read_file(dir / "a.vfs.original"), "earlier backup") << c.what;
        }
    }
}

TEST(BackupName, OnlyTheRunsOwnSecondNameIsRemoved) {
    temp_dir dir;
    write_file(dir / "a.vfs", "original");
    ASSERT_EQ(vfs::make_backup_name(dir / "a.vfs", dir / "a.vfs.original"), vfs::backup_outcome::linked);
    vfs::settle_backup_name();
    EXPECT_TRUE(vfs::remove_linked_backup(dir / "a.vfs", dir / "a.vfs.original"));
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.vfs"});
    // Once the archive's name holds another file, the backup is the
    // original's only name: it stays.
    ASSERT_EQ(vfs::make_backup_name(dir / "a.vfs", dir / "a.vfs.original"), vfs::backup_outcome::linked);
    vfs::settle_backup_name();
    fs::remove(dir / "a.vfs");
    write_file(dir / "a.vfs", "another file");
    EXPECT_FALSE(vfs::remove_linked_backup(dir / "a.vfs", dir / "a.vfs.original"));
    EXPECT_EQ(read_file(dir / "a.vfs.original"), "original");
    fs::remove(dir / "a.vfs");
    EXPECT_FALSE(vfs::remove_linked_backup(dir / "a.vfs", dir / "a.vfs.original"));
    EXPECT_EQ(read_file(dir / "a.vfs.original"), "original");
}

TEST(BackupName, AFirstRunThatFailsAfterTheBackupUndoesIt) {
    // The new archive cannot take its place once the backup is made: every
    // temporary name it could get is taken. The backup's second name goes
    // again, or, without hard links, the renamed archive is renamed back.
    const std::string original = canonical(files_in_sub({"stored"}));
    for (const bool link_backup : {true, false}) {
        temp_dir dir;
        write_file(dir / "data.vfs", original);
        write_file(dir / "data/sub/f0.bin", "replacement");
        const auto take_every_temporary_name = [&](vfs::first_run_moment m) {
            if (m != vfs::first_run_moment::after_backup) return;
            for (unsigned attempt = 0; attempt <= 1001; ++attempt)
                write_file(dir / (".insert_into_vfs-tmp-" + std::to_string(getpid()) + "-" + std::to_string(attempt)),
                           "");
        };
        std::ostringstream out, err;
        std::string error;
        try {
            vfs::rebuild_vfs_file(vfs::path_to_utf8(dir / "data.vfs"), take_every_temporary_name, {&out, &err},
                                  link_backup);
        } catch (const std::exception& e) {
            error = e.what();
        }
        const std::string backup = vfs::path_to_utf8(dir / "data.vfs.original");
        EXPECT_TRUE(error.ends_with(link_backup
                                        ? "; the archive was left as it was (the backup \"" + backup +
                                              "\" made by this run was removed)"
                                        : "; the archive was left as it was (renamed back from \"" + backup + "\")"))
            << error;
        for (const std::string& name : temp_files_in(dir.path)) fs::remove(dir / name);
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"data", "data.vfs"}));
        EXPECT_EQ(read_file(dir / "data.vfs"), original);
    }
}

TEST(BackupName, AnEmptyClaimLeftByAKilledRunIsTakenOver) {
    // Without hard links the first run claims the backup's name with an
    // empty file before it renames the archive onto it; killed in between,
    // it leaves that claim beside the archive. No backup is ever empty.
    const std::string original = canonical(files_in_sub({"stored"}));
    temp_dir dir;
    write_file(dir / "data.vfs", original);
    write_file(dir / "data.vfs.original", "");
    write_file(dir / "data/sub/f0.bin", "replacement");
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "data.vfs.original"), original);
    EXPECT_EQ(read_file(dir / "data.vfs"), canonical(files_in_sub({"replacement"})));
}

TEST(OutputFile, TakingTheArchivesPlaceLeavesTheOtherNamesOfTheOldOne) {
    // The first run's archive is also the backup: replacing the archive's
    // name leaves the backup's, and no temporary name stays behind.
    temp_dir dir;
    write_file(dir / "a.vfs", "the original");
    ASSERT_EQ(vfs::make_backup_name(dir / "a.vfs", dir / "a.vfs.original"), vfs::backup_outcome::linked);
    vfs::settle_backup_name();
    for (const bool unnamed : {true, false}) {
        vfs::output_file out = vfs::create_output_file(dir / "a.vfs", {.unnamed = unnamed});
        const std::string bytes = unnamed ? "new 1" : "new 2";
        vfs::write_at(out, 0, std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
        vfs::commit_output_file(out, dir / "a.vfs");
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.vfs", "a.vfs.original"}));
        EXPECT_EQ(read_file(dir / "a.vfs"), bytes);
        EXPECT_EQ(read_file(dir / "a.vfs.original"), "the original");
    }
}
