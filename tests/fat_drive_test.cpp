// Games on external drives: FAT and exFAT file systems reached through FUSE,
// which have neither hard links nor a rename that never replaces, and keep
// no permissions. The first run claims the backup's name with an empty file
// and renames the archive onto it; a claim left empty by a kill is taken
// over by the next run. The tests mount a real image (as root, where
// /dev/fuse and the FUSE drivers are there) and run the real tool on it.
// The FAT driver loses a write at the start of a file after writes further
// on; the tool writes the new archive front to back, so the bytes on both
// drives must be those a rebuild gives anywhere. That driver can still hand
// a later run other bytes than it kept (later_run). NTFS through ntfs-3g, with
// and without letter case ignored, is mounted for the notice of unused
// files, which must follow the drive's folding.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "file_paths.h"
#include "replacement_rules.h"
#include "test_support.h"
#include "update_during_run.h"
#include "vfs_builder.h"

#ifdef __linux__
#include <csignal>

#include <unistd.h>
#endif

using namespace vfs_test;
namespace fs = std::filesystem;

#ifdef __linux__

namespace {

bool have_program(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A file system image mounted through FUSE for the life of the object.
struct fuse_mount {
    temp_dir dir;
    fs::path mount_point;
    std::string loop_device;
    std::string why_not;  // empty when mounted

    explicit fuse_mount(const std::string& kind) {
        mount_point = dir / "mnt";
        fs::create_directory(mount_point);
        const fs::path image = dir / "image";
        const std::string quiet = " >/dev/null 2>&1";
        if (geteuid() != 0) {
            why_not = "mounting needs root";
            return;
        }
        if (!fs::exists("/dev/fuse")) {
            why_not = "no /dev/fuse here";
            return;
        }
        // NTFS through ntfs-3g: names compared as they are ("ntfs"), or
        // with letter case ignored ("ntfs-ignore-case", its low-level driver).
        const bool ntfs = kind.starts_with("ntfs");
        const std::string make = kind == "fat" ? "mkfs.vfat" : ntfs ? "mkntfs" : "mkfs.exfat";
        const std::string driver = kind == "fat"                ? "fusefat"
                                   : kind == "ntfs"             ? "ntfs-3g"
                                   : kind == "ntfs-ignore-case" ? "lowntfs-3g"
                                                                : "mount.exfat-fuse";
        if (!have_program(make) || !have_program(driver)) {
            why_not = make + " or " + driver + " is not installed (scripts/test.sh installs them)";
            return;
        }
        const std::string make_options = ntfs ? " -F -f -q" : "";
        if (std::system(("truncate -s 64M '" + image.string() + "' && " + make + make_options + " '" + image.string() +
                         "'" + quiet)
                            .c_str()) != 0) {
            why_not = make + " failed";
            return;
        }
        std::string device = image.string();
        if (kind == "exfat") {
            // The exFAT driver takes a block device when run as root.
            temp_dir out;
            if (std::system(
                    ("losetup -f --show '" + image.string() + "' > '" + (out / "dev").string() + "' 2>/dev/null")
                        .c_str()) != 0) {
                why_not = "no loop device for the exFAT image";
                return;
            }
            loop_device = read_file(out / "dev");
            while (!loop_device.empty() && loop_device.back() == '\n') loop_device.pop_back();
            device = loop_device;
        }
        const std::string options = kind == "fat" ? " -o rw+" : kind == "ntfs-ignore-case" ? " -o ignore_case" : "";
        if (std::system((driver + options + " '" + device + "' '" + mount_point.string() + "'" + quiet).c_str()) != 0)
            why_not = driver + " could not mount the image";
    }
    ~fuse_mount() {
        if (why_not.empty()) (void)std::system(("umount '" + mount_point.string() + "' >/dev/null 2>&1").c_str());
        if (!loop_device.empty()) (void)std::system(("losetup -d '" + loop_device + "' >/dev/null 2>&1").c_str());
    }
    fuse_mount(const fuse_mount&) = delete;
    fuse_mount& operator=(const fuse_mount&) = delete;
};

// A later run on the drive `kind`. The FAT driver now and then hands a run
// other bytes of an archive than it kept for the run before (seen once, in
// a whole run of the suite, as a name dictionary that differed from the
// backup's):
// the run must then refuse the archive and leave the original as it was,
// and the user's way on (delete the archive, run again) must work. exFAT
// is held to every byte.
run_result later_run(const fs::path& dir, const std::string& kind, const std::string& original,
                     const std::string& context, const std::string& archive = "data.vfs") {
    run_result r = run_tool_in(dir);
    const std::string refusal = archive + " was not built from " + archive + ".original";
    if (kind != "fat" || r.status == 0 || r.err.find(refusal) == std::string::npos) return r;
    EXPECT_TRUE(read_file(dir / (archive + ".original")) == original) << context << ": " << r.err;
    std::cerr << context << ": the FAT driver gave the run other bytes, which it refused: " << r.err << "\n";
    fs::remove(dir / archive);
    return run_tool_in(dir);
}

// Large enough that a run takes a while on a FUSE drive, so that kills
// land at every step of a first run.
test_archive the_archive() {
    std::vector<std::string> contents;
    for (uint32_t k = 0; k < 40; ++k) contents.push_back(byte_pattern(40000 + k * 1000, k));
    return files_in_sub(contents);
}

}  // namespace

class FatDrive : public testing::TestWithParam<const char*> {};

TEST_P(FatDrive, FirstRunLaterRunAndAKilledFirstRun) {
    const fuse_mount drive(GetParam());
    if (!drive.why_not.empty()) GTEST_SKIP() << drive.why_not;
    const fs::path& dir = drive.mount_point;
    // Copied by hand: copying a file's permissions fails there. Every file
    // on such a drive may be run.
    write_file(dir / "insert_into_vfs", read_file(INSERT_INTO_VFS_EXE));
    const std::string original = canonical(the_archive());
    write_file(dir / "data/sub/f3.bin", "first replacement");
    const std::string first = canonical(with_data(the_archive(), 3, "first replacement"));
    const std::string second = canonical(with_data(the_archive(), 3, "second"));

    // A first run, then a later one with another replacement file.
    write_file(dir / "data.vfs", original);
    run_result r = run_tool_in(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir / "data.vfs") == first);
    EXPECT_TRUE(read_file(dir / "data.vfs.original") == original);
    // Removed first: the FAT driver loses the truncation of a file opened
    // to be rewritten, which would keep the first file's tail.
    fs::remove(dir / "data/sub/f3.bin");
    write_file(dir / "data/sub/f3.bin", "second");
    r = later_run(dir, GetParam(), original, "the later run");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir / "data.vfs") == second);
    EXPECT_TRUE(read_file(dir / "data.vfs.original") == original);

    // First runs killed at moments spread over a whole run, each followed
    // by a run that completes. The archive's name holds the old archive or
    // the new one; only between the rename onto the backup's name and the
    // new archive's rename can it be empty, with the original in the
    // backup. The backup's name holds the original, a claim (its mark, or
    // empty when the kill came before the mark was written) or nothing.
    const auto start = std::chrono::steady_clock::now();
    fs::remove(dir / "data.vfs");
    fs::remove(dir / "data.vfs.original");
    write_file(dir / "data.vfs", original);
    (void)run_tool_in(dir);  // once, to measure a first run
    const auto full_run =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::mt19937 random(12345);
    for (int k = 0; k < 12; ++k) {
        fs::remove(dir / "data.vfs");
        fs::remove(dir / "data.vfs.original");
        write_file(dir / "data.vfs", original);
        const auto delay = std::chrono::microseconds(random() % static_cast<uint64_t>(full_run.count() + 1));
        // Every other run gets SIGTERM, which renames a renamed archive back.
        const int signal = k % 2 == 0 ? SIGKILL : SIGTERM;
        (void)run_tool_in_with(dir, {}, {.kill_after = delay, .kill_signal = signal});
        const std::string context = std::string(signal == SIGKILL ? "killed" : "terminated") + " after " +
                                    std::to_string(delay.count()) + " us";
        const bool archive_there = fs::exists(dir / "data.vfs");
        const bool backup_there = fs::exists(dir / "data.vfs.original");
        if (signal == SIGTERM) {
            EXPECT_TRUE(archive_there) << context;
        }
        if (archive_there) {
            const std::string now = read_file(dir / "data.vfs");
            EXPECT_TRUE(now == original || now == second) << context;
        } else {
            EXPECT_TRUE(backup_there) << context << ": the archive is gone";
        }
        if (backup_there) {
            const std::string backup = read_file(dir / "data.vfs.original");
            // A claim, empty or marked, stands beside the archive it claims
            // for; anything else there must be the original.
            const bool claim = backup.empty() || backup == vfs::claim_mark;
            EXPECT_TRUE((claim && archive_there) || backup == original) << context;
        }
        r = later_run(dir, GetParam(), original, context);
        if (r.status != 0 && r.err.find("\" is empty, so it holds no original") != std::string::npos) {
            // A claim without its mark is no claim the tool can tell from a
            // backup emptied by accident: the run stops, and the line's way
            // on (the archive is untouched: delete the empty backup) works.
            EXPECT_TRUE(read_file(dir / "data.vfs") == original) << context;
            fs::remove(dir / "data.vfs.original");
            r = run_tool_in(dir);
        }
        EXPECT_EQ(r.status, 0) << context << ": " << r.err;
        // Whatever the kill left under a temporary name, the run removed.
        EXPECT_EQ(temp_files_in(dir), std::vector<std::string>{}) << context;
        EXPECT_TRUE(read_file(dir / "data.vfs") == second) << context;
        EXPECT_TRUE(read_file(dir / "data.vfs.original") == original) << context;
    }
}

// The FAT driver loses a write at the start of a file after writes further
// on where the file fits in its first clusters: an archive of a few hundred
// bytes, written in any other order than front to back, ends up with zeros
// for its header.
TEST_P(FatDrive, ASmallArchiveKeepsItsBytes) {
    const fuse_mount drive(GetParam());
    if (!drive.why_not.empty()) GTEST_SKIP() << drive.why_not;
    const fs::path& dir = drive.mount_point;
    write_file(dir / "insert_into_vfs", read_file(INSERT_INTO_VFS_EXE));
    const test_archive small = files_in_sub({"one", "two", byte_pattern(300, 1)});
    write_file(dir / "small.vfs", canonical(small));
    for (const std::string replacement : {"first replacement", "second"}) {
        fs::remove(dir / "small/sub/f1.bin");
        write_file(dir / "small/sub/f1.bin", replacement);
        const run_result r = later_run(dir, GetParam(), canonical(small), replacement, "small.vfs");
        ASSERT_EQ(r.status, 0) << replacement << ": " << r.err;
        EXPECT_TRUE(read_file(dir / "small.vfs") == canonical(with_data(small, 1, replacement))) << replacement;
        EXPECT_TRUE(read_file(dir / "small.vfs.original") == canonical(small)) << replacement;
    }
}

// These file systems find a name in any letter case, which a folder's
// listing would not: each replacement path is looked up there.
TEST_P(FatDrive, ReplacementFilesFoundInAnyLetterCase) {
    const fuse_mount drive(GetParam());
    if (!drive.why_not.empty()) GTEST_SKIP() << drive.why_not;
    const fs::path& dir = drive.mount_point;
    write_file(dir / "data/Sub/F0.BIN", "replacement");
    EXPECT_FALSE(vfs::names_compared_as_bytes(dir / "data/Sub"));
    EXPECT_EQ(vfs::classify_records(records_named({{"/sub", "f0.bin"}}), vfs::path_to_utf8(dir / "data")),
              std::vector<vfs::record_kind>{vfs::record_kind::replaced});
}

// Drives that ignore letter case: FAT, exFAT, NTFS with ignore_case.
class CaseFoldingDrive : public testing::TestWithParam<const char*> {};

// A file that such a drive found under another letter case (exFAT gives
// each spelling another inode number, so a same-file test cannot tell),
// beyond ASCII too, was used: neither program names it, and a stray file
// beside it still is.
TEST_P(CaseFoldingDrive, FilesUsedUnderAnotherLetterCaseAreNotNamed) {
    const fuse_mount drive(GetParam());
    if (!drive.why_not.empty()) GTEST_SKIP() << drive.why_not;
    const fs::path& dir = drive.mount_point;
    write_file(dir / "insert_into_vfs", read_file(INSERT_INTO_VFS_EXE));
    // The FAT driver writes no names beyond ASCII.
    const bool beyond_ascii = std::string(GetParam()) != "fat";
    test_archive a;
    a.folders = {{.name = ""}, {.name = "Text", .parent_id = 0}};
    a.files = {{.name = "f001.bin", .folder_id = 1, .data = "archived f"}};
    write_file(dir / "data/text/F001.BIN", "new f");
    std::string replacing = "Replacing /Text/f001.bin\n";
    if (beyond_ascii) {
        a.files.push_back({.name = "\xc3\x9c"
                                   "ber.txt",
                           .folder_id = 1,
                           .data = "archived u"});
        write_file(dir / "data/TEXT/\xc3\xbc"
                         "ber.txt",
                   "new u");
        replacing += "Replacing /Text/\xc3\x9c"
                     "ber.txt\n";
    }
    write_file(dir / "data.vfs", build_vfs(a));
    write_file(dir / "data/text/stray.bin", "stray");
    const run_result r = run_tool_in(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("data.vfs", replacing));
    const std::string stray_line = "  data/text/stray.bin\n";
    EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: 1 file in \"data\" matches no archived file and was not used:\n" +
                         stray_line);
    // The backup: the FAT driver may have lost a write of the new archive.
    const run_result listed = run_list_vfs_in(dir, {"data.vfs.original"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("data/Text/f001.bin  [replaced by 5 bytes]"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("1 file in \"data\" matches no archived file and will not be used:\n" + stray_line),
              std::string::npos)
        << listed.out;
}

// A game update that lands while a run rebuilds the archive stays, also
// where the new archive takes its place by a plain rename and the backup
// is made by a rename onto a claim. On exFAT (the FAT driver loses writes
// of its own, which would stand for updates here).
TEST_P(FatDrive, AnUpdateDuringARunStays) {
    if (std::string(GetParam()) != "exfat") GTEST_SKIP() << "the FAT driver loses writes of its own";
    const fuse_mount drive(GetParam());
    if (!drive.why_not.empty()) GTEST_SKIP() << drive.why_not;
    expect_updates_during_runs_kept(drive.mount_point);
}

INSTANTIATE_TEST_SUITE_P(FuseDrivers, FatDrive, testing::Values("fat", "exfat"));
INSTANTIATE_TEST_SUITE_P(FuseDrivers, CaseFoldingDrive, testing::Values("fat", "exfat", "ntfs-ignore-case"));

// A FUSE drive that tells letter case apart, which the tool cannot know for
// sure (it may fold names): beside the file that the lookup found byte for
// byte, one in another letter case was not used, and is named.
TEST(CaseSensitiveFuseDrive, AFileInAnotherCaseBesideTheExactOneIsNamed) {
    const fuse_mount drive("ntfs");
    if (!drive.why_not.empty()) GTEST_SKIP() << drive.why_not;
    const fs::path& dir = drive.mount_point;
    write_file(dir / "insert_into_vfs", read_file(INSERT_INTO_VFS_EXE));
    test_archive a;
    a.folders = {{.name = ""}, {.name = "Text", .parent_id = 0}};
    a.files = {{.name = "f001.bin", .folder_id = 1, .data = "archived f"}};
    write_file(dir / "data.vfs", build_vfs(a));
    write_file(dir / "data/Text/f001.bin", "new f");
    write_file(dir / "data/text/F001.BIN", "other f");
    ASSERT_FALSE(vfs::names_compared_as_bytes(dir / "data"));
    const run_result r = run_tool_in(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("data.vfs", "Replacing /Text/f001.bin\n"));
    EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: 1 file in \"data\" matches no archived file and was not used:\n"
                     "  data/text/F001.BIN (did you mean data/Text/f001.bin?)\n");
    EXPECT_EQ(read_file(dir / "data.vfs"), canonical(with_data(a, 0, "new f")));
}

#endif
