// The backup and which archives a run takes: the first run renames the
// archive to its backup, every run rebuilds from the backup; batch mode
// takes the archives and backups beside the tool, argument mode the one
// named.
#include <functional>

#include <sstream>

#include <gtest/gtest.h>

#include "file_paths.h"
#include "insert_into_vfs.h"
#include "sample_archive.h"
#include "test_support.h"
#include "vfs_builder.h"

using namespace vfs;
using namespace vfs_test;

namespace {

std::string archive_with(const std::string& tag) { return canonical(files_in_sub({"content of " + tag})); }

class BackupEndToEnd : public testing::Test {
protected:
    temp_dir dir;
    const std::string sample = canonical(sample_archive());
};

}  // namespace

TEST_F(BackupEndToEnd, FirstRunMakesTheBackupAndStoresReplacementFiles) {
    write_file(dir / "data.vfs", sample);
    write_file(dir / ("data" + std::string(sample_replacement_inner_path())), sample_replacement_content());
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("data.vfs", "Replacing /text/greeting.txt\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "data.vfs.original"), sample);
    EXPECT_EQ(read_file(dir / "data.vfs"), canonical(with_data(sample_archive(), 1, sample_replacement_content())));
}

TEST_F(BackupEndToEnd, EveryRunStartsFromTheBackup) {
    write_file(dir / "data.vfs", sample);
    const std::string replacement = std::string(sample_replacement_inner_path());
    write_file(dir / ("data" + replacement), "first\n");
    ASSERT_EQ(run_tool_in(dir.path).status, 0);
    write_file(dir / ("data" + replacement), "second\n");
    ASSERT_EQ(run_tool_in(dir.path).status, 0);
    EXPECT_EQ(read_file(dir / "data.vfs"), canonical(with_data(sample_archive(), 1, "second\n")));
    // A replacement file removed since the last run no longer has any effect.
    std::filesystem::remove(dir / ("data" + replacement));
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.out, lines_for("data.vfs"));
    EXPECT_EQ(read_file(dir / "data.vfs"), sample);
    EXPECT_EQ(read_file(dir / "data.vfs.original"), sample);
}

#ifndef _WIN32
// A later run gives the new archive the permissions of the archive it
// replaces, which the user may have changed since, not those of the backup.
TEST_F(BackupEndToEnd, TheNewArchiveKeepsThePermissionsOfTheArchive) {
    namespace fs = std::filesystem;
    write_file(dir / "data.vfs", sample);
    ASSERT_EQ(run_tool_in(dir.path).status, 0);
    fs::permissions(dir / "data.vfs.original", fs::perms(0444));
    fs::permissions(dir / "data.vfs", fs::perms(0640));
    write_file(dir / ("data" + std::string(sample_replacement_inner_path())), "new\n");
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::status(dir / "data.vfs").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(dir / "data.vfs.original").permissions(), fs::perms(0444));
}
#endif

TEST_F(BackupEndToEnd, BackupStates) {
    // archive only, backup only, archive and backup: each ends with the
    // backup untouched and the archive rebuilt from it.
    write_file(dir / "only_archive.vfs", archive_with("a"));
    write_file(dir / "only_backup.vfs.original", archive_with("b"));
    write_file(dir / "both.vfs", "stale output of an earlier run");
    write_file(dir / "both.vfs.original", archive_with("c"));
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("both.vfs") + lines_for("only_archive.vfs") + lines_for("only_backup.vfs"));
    for (const auto& [name, tag] : {std::pair{"only_archive", "a"}, {"only_backup", "b"}, {"both", "c"}}) {
        EXPECT_EQ(read_file(dir / (std::string(name) + ".vfs.original")), archive_with(tag)) << name;
        EXPECT_EQ(read_file(dir / (std::string(name) + ".vfs")), archive_with(tag)) << name;
    }
}

TEST_F(BackupEndToEnd, BatchModeSkipsWhatIsNoArchive) {
    write_file(dir / "B.vfs", archive_with("B"));
    write_file(dir / "a.vfs", archive_with("a"));
    write_file(dir / ".hidden.vfs", "not looked at");
    write_file(dir / "x.original.vfs.original", "not looked at");
    write_file(dir / ".a.vfs.insert_into_vfs-tmp-123-0", "left by a killed run");
    write_file(dir / "notes.txt", "x");
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("B.vfs") + lines_for("a.vfs"));
    EXPECT_EQ(list_dir(dir.path),
              (std::vector<std::string>{".B.vfs.insert_into_vfs-state", ".a.vfs.insert_into_vfs-state",
                                        ".a.vfs.insert_into_vfs-tmp-123-0", ".hidden.vfs", "B.vfs", "B.vfs.original",
                                        "a.vfs", "a.vfs.original", "insert_into_vfs", "notes.txt",
                                        "x.original.vfs.original"}));
}

TEST_F(BackupEndToEnd, NothingToDoIsSuccess) {
    // A batch that finds no archive says where it looked, on the error
    // stream; the status stays 0.
    const run_result empty = run_tool_in(dir.path);
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "insert_into_vfs: nothing to do: no archive (a name ending in \".vfs\" or \".vfs.original\") "
                         "in \"" +
                             std::filesystem::canonical(dir.path).string() + "\"\n");

    write_file(dir / "X.vfs.ORIGINAL", sample);
    write_file(dir / "notes.txt", "x");
    // A name on the command line that gives nothing to do says so in one
    // line on the error stream, naming the folder looked in; the status
    // stays 0.
    const std::string tool_folder = vfs::path_to_utf8(std::filesystem::canonical(dir.path));
    struct argument_case {
        std::string argument;
        std::string notice;
    };
    const std::string neither =
        "\" is neither an archive (a name ending in \".vfs\") nor its backup (\".vfs.original\")";
    const std::vector<argument_case> cases = {
        {"X.vfs.ORIGINAL", "\"X.vfs.ORIGINAL" + neither},
        {"notes.txt", "\"notes.txt" + neither},
        {"x.original.vfs", "\"x.original.vfs\" is taken for the backup of \"x\", which is no archive (a name ending in "
                           "\".vfs\")"},
        {"missing.vfs", "no \"missing.vfs\" or \"missing.vfs.original\" in \"" + tool_folder + "\""},
        {"missing.vfs.original", "no \"missing.vfs\" or \"missing.vfs.original\" in \"" + tool_folder + "\""},
        {"sub/missing.VFS", "no \"missing.VFS\" or \"missing.VFS.original\" in \"" + tool_folder + "/sub\""},
        {"/nowhere/x.vfs", "no \"x.vfs\" or \"x.vfs.original\" in \"/nowhere\""},
#ifndef _WIN32
        {"esc\x1b.vfs", "no \"esc\\x1b.vfs\" or \"esc\\x1b.vfs.original\" in \"" + tool_folder + "\""},
#endif
    };
    for (const argument_case& c : cases) {
        const run_result r = run_tool_in(dir.path, {c.argument});
        EXPECT_EQ(r.status, 0) << c.argument;
        EXPECT_EQ(r.out, "") << c.argument;
        const std::string expected = "insert_into_vfs: nothing to do: " + c.notice + "\n";
#ifdef _WIN32
        // The folder as Windows names it, with its drive and backslashes.
        const size_t folder = expected.find(" in \"");
        EXPECT_EQ(r.err.substr(0, folder), expected.substr(0, folder)) << c.argument;
        EXPECT_TRUE(is_one_line(r.err)) << c.argument << ": " << r.err;
#else
        EXPECT_EQ(r.err, expected) << c.argument;
#endif
    }
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"X.vfs.ORIGINAL", "insert_into_vfs", "notes.txt"}));
}

TEST_F(BackupEndToEnd, ArgumentModeNamesOneArchive) {
    write_file(dir / "X.vfs.original", sample);
    write_file(dir / "Y.VFS", sample);
    write_file(dir / "other.vfs", "must stay untouched");
    const run_result r = run_tool_in(dir.path, {"X.vfs.original"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("X.vfs"));
    EXPECT_EQ(read_file(dir / "X.vfs"), sample);
    EXPECT_EQ(read_file(dir / "X.vfs.original"), sample);
    EXPECT_FALSE(std::filesystem::exists(dir / "other.vfs.original"));

    // A relative name is looked up beside the tool, not where it starts.
    temp_dir elsewhere;
    const run_result upper = run_program(dir / "insert_into_vfs", {"Y.VFS"}, elsewhere.path);
    EXPECT_EQ(upper.status, 0) << upper.err;
    EXPECT_EQ(upper.out, lines_for("Y.VFS"));
    EXPECT_EQ(read_file(dir / "Y.VFS.original"), sample);
    EXPECT_TRUE(list_dir(elsewhere.path).empty());
}

TEST(Backup, LeftoverTemporaryFilesAreNeverTakenForArchives) {
    temp_dir dir;
    const std::string original = archive_with("stored");
    write_file(dir / "data.vfs", original);
    // Names as write_file_atomically makes them, and a half-written image.
    const std::vector<std::string> leftovers = {".data.vfs.insert_into_vfs-tmp-4242-0",
                                                ".data.vfs.insert_into_vfs-tmp-4242-1.vfs"};
    for (const std::string& name : leftovers) write_file(dir / name, original.substr(0, 100));
    const run_result batch = run_tool_in(dir.path);
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(batch.out, lines_for("data.vfs"));
    for (const std::string& name : leftovers) {
        EXPECT_EQ(read_file(dir / name), original.substr(0, 100)) << name;
        EXPECT_FALSE(std::filesystem::exists(dir / (name + ".original"))) << name;
    }
    // Named on the command line, the first is no archive name and the
    // second has no valid content: neither is rebuilt from its bytes.
    const run_result named = run_tool_in(dir.path, {leftovers[0]});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "");
    EXPECT_TRUE(named.err.starts_with("insert_into_vfs: nothing to do: ")) << named.err;
    EXPECT_EQ(read_file(dir / leftovers[0]), original.substr(0, 100));
}

#ifndef _WIN32
TEST(Backup, TheLongestArchiveNameWhoseBackupNameFitsIsRebuilt) {
    // The file system takes names of up to 255 bytes, and the backup's name
    // is 9 longer than the archive's: the new archive's temporary name must
    // fit wherever those do.
    const std::string name = std::string(255 - vfs::backup_suffix.size() - 4, 'n') + ".vfs";
    temp_dir dir;
    write_file(dir / name, archive_with("stored"));
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"insert_into_vfs", name, name + ".original"}));
    EXPECT_TRUE(read_file(dir / name) == read_file(dir / (name + ".original")));
}
#endif

TEST(ArchiveFromArgument, CutsAtOriginalAndNeedsAVfsName) {
    temp_dir dir;
    const std::string d = dir.path.string() + "/";
    for (const char* name : {"X.vfs.original", "Y.VFS", "Z.vfs.ORIGINAL", "notes.txt", "x.original.vfs",
                             "old.original/data.vfs", "dir.vfs/inner.vfs", "vfs"})
        write_file(dir / name, "x");
    struct argument_case {
        std::string argument;
        std::optional<std::string> archive;
    };
    const std::vector<argument_case> cases = {
        {d + "X.vfs.original", d + "X.vfs"},  // only the backup exists
        {d + "X.vfs", d + "X.vfs"},
        {d + "Y.VFS", d + "Y.VFS"},
        {d + "Z.vfs.ORIGINAL", std::nullopt},  // not cut, not a .vfs name
        {d + "notes.txt", std::nullopt},
        {d + "missing.vfs", std::nullopt},
        {d + "x.original.vfs", std::nullopt},  // cut to "x"
        // Only the last component is cut: a game kept in a folder whose
        // name holds ".original" is modded like any other.
        {d + "old.original/data.vfs", d + "old.original/data.vfs"},
        {d + "old.original/data.vfs.original", d + "old.original/data.vfs"},
        {d + "dir.vfs", d + "dir.vfs"},  // a folder counts as something there
        {d + "vfs", std::nullopt},
    };
    for (const argument_case& c : cases) EXPECT_EQ(archive_from_argument(c.argument), c.archive) << c.argument;
}

TEST(SelectBatchArchives, ListsArchivesAndBackupsOnceInCodePointOrder) {
    struct batch_case {
        std::vector<std::string> names;
        bool ignore_case;  // as on Windows
        std::vector<std::string> archives;
    };
    const std::vector<batch_case> cases = {
        {{"b.vfs", "B.vfs", "a.vfs.original", "a.vfs", ".hidden.vfs", ".only.vfs.original", "c.VFS", "notes.txt",
          "x.original.vfs.original", "d.vfs.original.bak", "e.vfs.ORIGINAL", "\xc3\xa9.vfs", "z.vfs.original",
          "f.vfsx"},
         false,
         {"B.vfs", "a.vfs", "b.vfs", "z.vfs", "\xc3\xa9.vfs"}},
        {{"DATA.VFS", "data.vfs.ORIGINAL", "Other.vfs.original", "other.VFS.Original", "b.vfs", ".x.VFS"},
         true,
         {"DATA.VFS", "Other.vfs", "b.vfs"}},
        // The name listed as an archive is kept, in its own letter case.
        {{"data.vfs.original", "DATA.VFS"}, true, {"DATA.VFS"}},
        {{"DATA.vfs.original", "Data.Vfs", "data.VFS.ORIGINAL"}, true, {"Data.Vfs"}},
        // With none listed as an archive, the first in code-point order.
        {{"b.vfs.original", "b.VFS.original", "B.VFS.ORIGINAL"}, true, {"B.VFS"}},
        // A backup whose suffix differs in letter case is still a backup,
        // never an archive of its own.
        {{"x.vfs.ORIGINAL"}, true, {"x.vfs"}},
        {{"x.vfs", "X.VFS.Original"}, true, {"x.vfs"}},
        // What a "*.vfs" pattern also returns under Windows: hidden names,
        // and long names whose 8.3 alias (LONGNA~1.VFS) matches.
        {{".hidden.VFS", ".h.vfs.ORIGINAL", "longname.vfsx", "x.vfs.originalx", "x.vfs.orig"}, true, {}},
        // Distinct archives stay in code-point order, upper case first.
        {{"b.vfs", "A.vfs", "a.vfs.original", "c.VFS"}, true, {"A.vfs", "b.vfs", "c.VFS"}},
    };
    for (const batch_case& c : cases)
        EXPECT_EQ(select_batch_archives(c.names, c.ignore_case), c.archives)
            << testing::PrintToString(c.names) << (c.ignore_case ? ", ignoring case" : "");
}

TEST(RebuildVfsFile, TwoFirstRunsAtOnceNeverLoseTheOriginal) {
    // One run is held between its rebuild of the archive and the making of
    // the backup; meanwhile another run makes the backup. A backup name
    // that replaced would put the other run's new archive, or nothing, in
    // place of the original; and the held run's new archive, built from
    // what may no longer be the file now backed up, must not take the
    // archive's place.
    temp_dir dir;
    const std::string archive = path_to_utf8(dir / "data.vfs");
    const std::filesystem::path backup = dir / "data.vfs.original";
    test_archive a;
    a.folders = {{.name = ""}};
    a.files = {{.name = "f.bin", .data = "original"}};
    const std::string original = canonical(a);
    write_file(dir / "data/f.bin", "replacement");
    a.files[0].data = "replacement";
    const std::string rebuilt = canonical(a);

    struct meanwhile_case {
        const char* what;
        std::function<void()> meanwhile;
        size_t runs;  // complete runs, for the progress lines
        std::string error;
        std::optional<std::string> archive_after;  // nullopt: no archive
    };
    std::ostringstream out, err;  // what both runs print
    const std::vector<meanwhile_case> cases = {
        {"a whole second run",
         [&] {
             rebuild_vfs_file(archive, {}, {&out, &err});
         },
         2,
         "another run made the backup \"" + archive +
             ".original\" while this one rebuilt the archive; nothing was changed by this run, run again",
         rebuilt},
        {"a second run that made the backup and was killed", [&] { std::filesystem::rename(dir / "data.vfs", backup); },
         1, "the archive was removed while it was rebuilt; nothing was changed", std::nullopt},
    };
    for (const meanwhile_case& c : cases) {
        std::filesystem::remove(backup);
        write_file(dir / "data.vfs", original);
        out.str("");
        err.str("");
        std::string error;
        try {
            rebuild_vfs_file(archive,
                             [&](run_moment m) {
                                 if (m == run_moment::before_backup) c.meanwhile();
                             },
                             {&out, &err});
        } catch (const std::exception& e) {
            error = e.what();
        }
        const std::string printed = out.str();
        EXPECT_EQ(error, c.error) << c.what;
        std::string lines;
        for (size_t k = 0; k < c.runs; ++k) lines += lines_for(archive, "Replacing /f.bin\n");
        EXPECT_EQ(printed, lines) << c.what;
        EXPECT_EQ(read_file(backup), original) << c.what;
        EXPECT_EQ(std::filesystem::exists(dir / "data.vfs"), c.archive_after.has_value()) << c.what;
        if (c.archive_after) {
            EXPECT_EQ(read_file(dir / "data.vfs"), *c.archive_after) << c.what;
        }
        // The next run goes on from the backup.
        rebuild_vfs_file(archive, {}, {&out, &err});
        EXPECT_EQ(read_file(dir / "data.vfs"), rebuilt) << c.what;
    }
}

#ifdef _WIN32

TEST(Backup, BatchModeIgnoresLetterCase) {
    temp_dir dir;
    const std::string data = canonical(files_in_root({"d.bin"}));
    const std::string mixed = canonical(files_in_root({"m.bin"}));
    const std::string both = canonical(files_in_root({"b.bin"}));
    write_file(dir / "DATA.VFS", data);                   // first run
    write_file(dir / "mixed.vfs.ORIGINAL", mixed);        // backup only
    write_file(dir / "both.vfs", "earlier output");       // archive and backup,
    write_file(dir / "Both.Vfs.Original", both);          // in other letter case
    write_file(dir / "longname.vfsx", "not an archive");  // alias LONGNA~1.VFS
    write_file(dir / ".hidden.VFS", "not looked at");

    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, lines_for("DATA.VFS") + lines_for("both.vfs") + lines_for("mixed.vfs"));
    EXPECT_EQ(list_dir(dir.path),
              (std::vector<std::string>{".DATA.VFS.insert_into_vfs-state", ".both.vfs.insert_into_vfs-state",
                                        ".hidden.VFS", ".mixed.vfs.insert_into_vfs-state", "Both.Vfs.Original",
                                        "DATA.VFS", "DATA.VFS.original", "both.vfs", "insert_into_vfs", "longname.vfsx",
                                        "mixed.vfs", "mixed.vfs.ORIGINAL"}));
    for (const auto& [name, content] : {std::pair{"DATA.VFS", data},
                                        {"both.vfs", both},
                                        {"mixed.vfs", mixed},
                                        {"mixed.vfs.ORIGINAL", mixed},
                                        {"Both.Vfs.Original", both},
                                        {"DATA.VFS.original", data}})
        EXPECT_EQ(read_file(dir / name), content) << name;
}

TEST(Backup, NonAsciiLetterCaseNamesOneArchive) {
    // "Ä.VFS" and "ä.vfs.original" are one archive and its backup to the
    // Windows file system: rebuilt once, under the archive's name.
    temp_dir dir;
    const std::string backup = canonical(files_in_root({"x.bin"}));
    write_file(dir / "ä.vfs.original", backup);
    write_file(dir / "Ä.VFS", "earlier output");
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("Ä.VFS"));
    EXPECT_EQ(read_file(dir / "Ä.VFS"), backup);
    EXPECT_EQ(read_file(dir / "ä.vfs.original"), backup);
}

#endif
