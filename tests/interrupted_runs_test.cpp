// Runs interrupted at any moment, first runs as well as later ones: the
// archive's name holds the old archive or the complete new one at every
// instant (also under kill -9, where the file system has hard links), and
// the backup, once it exists, holds the original. Where the file system has
// no hard links the first run renames the archive away, and the catchable
// signals rename it back. The rebuild runs in a child process that the test
// interrupts; link_backup false stands for a file system without hard links.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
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

namespace {

// The backup of a first run made of the file at dir/a.vfs as it is now.
struct made_backup {
    explicit made_backup(const fs::path& dir, bool link)
        : backup(dir / "a.vfs", dir / "a.vfs.original", vfs::identity_at(dir / "a.vfs").value_or(vfs::file_identity{}),
                 link) {}
    vfs::first_run_backup backup;
};

}  // namespace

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

// The archives of the interrupted runs: the original, the archive of an
// earlier run and the one the run makes.
struct run_images {
    std::string original;
    std::string old_image;
    std::string new_image;
};

// What an interrupted run may leave in dir: the old archive or the complete
// new one at the archive's name, the original at the backup's; a renamed
// archive only after a kill where there are no hard links; nothing
// unfinished after a caught signal.
void expect_whole_archive(const fs::path& dir, const run_images& images, bool first_run, bool link_backup, int sig,
                          const interrupted_run& r, const std::string& context) {
    const std::string& original = images.original;
    const std::string& old_image = images.old_image;
    const std::string& new_image = images.new_image;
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
        EXPECT_EQ(temp_files_in(dir), std::vector<std::string>{}) << context;
        if (first_run && has_archive && read_file(dir / "data.vfs") == original) {
            EXPECT_FALSE(has_backup) << context;
        }
    }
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
        if (!first_run) keep_state_as_a_run_would(dir / "data.vfs");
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
                    expect_whole_archive(dir.path, {original, old_image, new_image}, first_run, link_backup, sig, r,
                                         context);
                    if (::testing::Test::HasFailure()) return;
                    // Whatever the run left, the next one completes the job
                    // (the leftovers of a kill aside, which it never takes
                    // for archives).
                    if (!fs::exists(dir / "data.vfs") || read_file(dir / "data.vfs") != new_image)
                        rebuild_quietly(dir / "data.vfs");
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
    // its place, made exact: the signal comes right after the backup, or
    // after another file took the archive's name (a game update), which
    // the undo must neither remove nor replace.
    enum class meanwhile { nothing, settled, archive_replaced };
    struct backup_case {
        bool link;
        meanwhile then;
        std::vector<std::string> after;  // the folder afterwards
        const char* archive;             // what a.vfs holds then
    };
    const std::vector<backup_case> cases = {
        {true, meanwhile::nothing, {"a.vfs"}, "the original"},
        {false, meanwhile::nothing, {"a.vfs"}, "the original"},
        {true, meanwhile::settled, {"a.vfs", "a.vfs.original"}, "the new archive"},
        {false, meanwhile::settled, {"a.vfs", "a.vfs.original"}, "the new archive"},
        {true, meanwhile::archive_replaced, {"a.vfs", "a.vfs.original"}, "an update"},
        {false, meanwhile::archive_replaced, {"a.vfs", "a.vfs.original"}, "an update"},
    };
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const backup_case& c : cases) {
            const std::string context = std::string(strsignal(sig)) + (c.link ? ", linked" : ", renamed") + ", case " +
                                        std::to_string(static_cast<int>(c.then));
            temp_dir dir;
            write_file(dir / "a.vfs", "the original");
            const run_result r = run_in_child([&] {
                made_backup made(dir.path, c.link);
                if (made.backup.outcome() != (c.link ? vfs::backup_outcome::linked : vfs::backup_outcome::renamed))
                    return 3;
                if (c.then != meanwhile::nothing) {
                    // The new archive in place, or an update renamed there.
                    write_file(dir / "a.vfs.next", c.archive);
                    fs::rename(dir / "a.vfs.next", dir / "a.vfs");
                }
                if (c.then == meanwhile::settled) made.backup.commit();
                ::raise(sig);
                return 0;
            });
            EXPECT_EQ(r.signal, sig) << context << ": status " << r.status;
            EXPECT_EQ(list_dir(dir.path), c.after) << context;
            EXPECT_EQ(read_file(dir / "a.vfs"), c.archive) << context;
            if (c.after.size() == 2) {
                EXPECT_EQ(read_file(dir / "a.vfs.original"), "the original") << context;
            }
        }
    }
}

TEST(InterruptedRun, AnIgnoredHangupStaysIgnored) {
    // Started with SIGHUP ignored (nohup), the tool is not ended by a
    // hangup: it goes on and completes as it would have. Ignored signals
    // stay ignored across exec, so the tool starts as nohup starts it; the
    // hangup comes once the backup is made, when the tool has set its
    // handlers for the signals it does not ignore.
    const std::string original = canonical(files_in_sub({byte_pattern(1 << 20, 1), "stored"}));
    const std::string new_image = image_of_run(original, "replacement");
    temp_dir dir;
    write_file(dir / "data/sub/f0.bin", "replacement");
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &before);
    for (int round = 0; round < 5; ++round) {
        fs::remove(dir / "data.vfs.original");
        write_file(dir / "data.vfs", original);
        run_options o{.kill_after = std::chrono::microseconds(0), .kill_signal = SIGHUP};
        o.kill_trigger = [&] { return fs::exists(dir / "data.vfs.original"); };
        const run_result r = run_tool_in_with(dir.path, {"data.vfs"}, o);
        EXPECT_EQ(r.signal, 0) << "round " << round;
        EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
        EXPECT_TRUE(read_file(dir / "data.vfs") == new_image) << "round " << round;
    }
    ::sigaction(SIGHUP, &before, nullptr);
}

TEST(InterruptedRun, ASignalRemovesOnlyTheRunsOwnUnfinishedFile) {
    // The temporary name is removed on a signal only while it is still the
    // run's own file: another file there by then (put there by another
    // program) stays.
    for (const bool replaced : {false, true}) {
        temp_dir dir;
        const run_result r = run_in_child([&] {
            vfs::output_file out = vfs::create_output_file(dir / "a.vfs", {.unnamed = false});
            const std::vector<std::string> temps = temp_files_in(dir.path);
            if (temps.size() != 1) return 3;
            if (replaced) {
                write_file(dir / "other", "another file");
                fs::rename(dir / "other", dir / temps[0]);
            }
            ::raise(SIGTERM);
            return 0;
        });
        EXPECT_EQ(r.signal, SIGTERM);
        EXPECT_EQ(temp_files_in(dir.path).size(), replaced ? 1u : 0u) << (replaced ? "another file" : "its own");
    }
}

TEST(InterruptedRun, ASignalDuringTheCommitLeavesOnlyTheNewArchive) {
    // A signal that comes while the finished file takes the archive's place
    // (the exchange of the names, its check, the removal of the old archive
    // under the temporary name) waits for the whole step: nothing but the
    // new archive may stay. The signal is made pending before the commit
    // and let through after it.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const bool checked : {false, true}) {
            temp_dir dir;
            write_file(dir / "a.vfs", "the old archive");
            const run_result r = run_in_child([&] {
                const std::optional<vfs::file_identity> old = vfs::identity_at(dir / "a.vfs");
                vfs::output_file out = vfs::create_output_file(dir / "a.vfs", {.unnamed = false});
                const std::string bytes = "the new archive";
                vfs::write_at(out, 0, std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
                sigset_t held, before;
                sigemptyset(&held);
                sigaddset(&held, sig);
                ::sigprocmask(SIG_BLOCK, &held, &before);
                ::raise(sig);
                if (vfs::commit_output_file(out, dir / "a.vfs", {checked, old}) != vfs::commit_outcome::committed)
                    return 3;
                ::sigprocmask(SIG_SETMASK, &before, nullptr);
                return 0;
            });
            EXPECT_EQ(r.signal, sig) << strsignal(sig) << ": status " << r.status;
            EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.vfs"}) << strsignal(sig);
            EXPECT_EQ(read_file(dir / "a.vfs"), "the new archive") << strsignal(sig);
        }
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
        {
            made_backup made(dir.path, c.link);
            EXPECT_EQ(made.backup.outcome(), c.made) << c.what;
            made.backup.commit();
        }
        EXPECT_EQ(list_dir(dir.path), c.after) << c.what;
        if (c.archive && !c.backup) {
            EXPECT_EQ(read_file(dir / "a.vfs.original"), "original") << c.what;
        }
        if (c.backup) {
            EXPECT_EQ(read_file(dir / "a.vfs.original"), "earlier backup") << c.what;
        }
    }
}

TEST(BackupName, TheUndoNeverRemovesOrReplacesAnotherFile) {
    // What the archive's name holds when the backup is undone: the file the
    // backup was made of, another file (an update), or nothing.
    enum class archive_now { same, other, none };
    struct undo_case {
        bool link;
        archive_now now;
        vfs::undo_outcome undone;
        std::vector<std::string> after;
        const char* archive;  // what a.vfs holds afterwards
    };
    const std::vector<undo_case> cases = {
        {true, archive_now::same, vfs::undo_outcome::removed, {"a.vfs"}, "original"},
        {true, archive_now::other, vfs::undo_outcome::kept_other_file, {"a.vfs", "a.vfs.original"}, "an update"},
        {true, archive_now::none, vfs::undo_outcome::kept_other_file, {"a.vfs.original"}, nullptr},
        {false, archive_now::none, vfs::undo_outcome::renamed_back, {"a.vfs"}, "original"},
        {false, archive_now::other, vfs::undo_outcome::name_taken, {"a.vfs", "a.vfs.original"}, "an update"},
    };
    for (const undo_case& c : cases) {
        const std::string context =
            std::string(c.link ? "linked" : "renamed") + ", case " + std::to_string(static_cast<int>(c.now));
        temp_dir dir;
        write_file(dir / "a.vfs", "original");
        made_backup made(dir.path, c.link);
        ASSERT_EQ(made.backup.outcome(), c.link ? vfs::backup_outcome::linked : vfs::backup_outcome::renamed);
        if (c.now != archive_now::same) fs::remove(dir / "a.vfs");
        if (c.now == archive_now::other) write_file(dir / "a.vfs", "an update");
        EXPECT_EQ(made.backup.undo().what, c.undone) << context;
        EXPECT_EQ(made.backup.undo().what, c.undone) << context << ": a second undo";
        EXPECT_EQ(list_dir(dir.path), c.after) << context;
        if (c.archive) {
            EXPECT_EQ(read_file(dir / "a.vfs"), c.archive) << context;
        }
        if (c.after.back() == "a.vfs.original") {
            EXPECT_EQ(read_file(dir / "a.vfs.original"), "original") << context;
        }
    }
}

TEST(BackupName, OnlyTheFileThatWasReadGetsTheBackupName) {
    // The archive's name holds another file than the one the run read: no
    // backup is made of it.
    for (const bool link : {true, false}) {
        temp_dir dir;
        write_file(dir / "a.vfs", "original");
        const vfs::file_identity read = *vfs::identity_at(dir / "a.vfs");
        write_file(dir / "a.vfs.next", "an update");
        fs::rename(dir / "a.vfs.next", dir / "a.vfs");
        vfs::first_run_backup made(dir / "a.vfs", dir / "a.vfs.original", read, link);
        EXPECT_EQ(made.outcome(), vfs::backup_outcome::archive_changed);
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.vfs"});
        EXPECT_EQ(read_file(dir / "a.vfs"), "an update");
    }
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
        const auto take_every_temporary_name = [&](vfs::run_moment m) {
            if (m != vfs::run_moment::after_backup) return;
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

TEST(BackupName, OnlyAMarkedClaimBesideTheArchiveIsTakenOver) {
    // Without hard links the first run claims the backup's name with a file
    // that holds the claim's mark before it renames the archive onto it;
    // killed in between, it leaves that claim beside the archive, and the
    // next run takes it over. Nothing else at the backup's name is: an
    // empty file (emptied by a crash or a sync) and a link to the archive's
    // own file stop the run, and nothing changes. Two names of one file are
    // what a first run killed after its backup leaves: the run goes on, and
    // the file stays under the backup's name.
    const std::string original = canonical(files_in_sub({"stored"}));
    enum class beside { claim, empty, symlink, hard_link, unmarked };
    struct claim_case {
        beside backup;
        int status;
        std::string error_part;  // part of the line on the error stream
    };
    const std::vector<claim_case> cases = {
        {beside::claim, 0, ""},
        {beside::hard_link, 0, ""},
        {beside::empty, 1, "data.vfs.original\" is empty, so it holds no original; nothing was changed"},
        // As long as a claim, but not one: a damaged backup.
        {beside::unmarked, 1, "data.vfs.original"},
        {beside::symlink, 1, "is \"data.vfs\" itself through a link, not a copy of the original; nothing was changed"},
    };
    for (const claim_case& c : cases) {
        const std::string context = "case " + std::to_string(static_cast<int>(c.backup));
        temp_dir dir;
        write_file(dir / "data.vfs", original);
        write_file(dir / "data/sub/f0.bin", "replacement");
        if (c.backup == beside::claim) write_file(dir / "data.vfs.original", std::string(vfs::claim_mark));
        if (c.backup == beside::empty) write_file(dir / "data.vfs.original", "");
        if (c.backup == beside::unmarked)
            write_file(dir / "data.vfs.original", std::string(vfs::claim_mark.size(), 'x'));
        if (c.backup == beside::symlink) {
            std::error_code ec;
            fs::create_symlink("data.vfs", dir / "data.vfs.original", ec);
            if (ec) {
                std::cout << "[ skipped  ] no symbolic links here: " << ec.message() << std::endl;
                continue;
            }
        }
        if (c.backup == beside::hard_link) fs::create_hard_link(dir / "data.vfs", dir / "data.vfs.original");
        const std::string backup_before = c.backup == beside::claim ? "" : read_file(dir / "data.vfs.original");
        const run_result r = run_tool_in(dir.path, {"data.vfs"});
        EXPECT_EQ(r.status, c.status) << context << ": " << r.err;
        if (c.status == 0) {
            EXPECT_EQ(read_file(dir / "data.vfs.original"), original) << context;
            EXPECT_EQ(read_file(dir / "data.vfs"), canonical(files_in_sub({"replacement"}))) << context;
            continue;
        }
        EXPECT_NE(r.err.find(c.error_part), std::string::npos) << context << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << context << ": " << r.err;
        EXPECT_EQ(read_file(dir / "data.vfs"), original) << context;
        EXPECT_EQ(read_file(dir / "data.vfs.original"), backup_before) << context;
        EXPECT_EQ(list_dir(dir.path),
                  (std::vector<std::string>{"data", "data.vfs", "data.vfs.original", "insert_into_vfs"}))
            << context;
    }
}

TEST(OutputFile, TakingTheArchivesPlaceLeavesTheOtherNamesOfTheOldOne) {
    // The first run's archive is also the backup: replacing the archive's
    // name leaves the backup's, and no temporary name stays behind.
    temp_dir dir;
    write_file(dir / "a.vfs", "the original");
    {
        made_backup made(dir.path, true);
        ASSERT_EQ(made.backup.outcome(), vfs::backup_outcome::linked);
        made.backup.commit();
    }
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
