/*
 * Checks how the tool finds out what to rebuild, and that a rebuild keeps the original when
 * another run cuts in. Text comes first: an argument is parsed into a name, and a name or a
 * folder's list of names is turned into archives. The batch selection gets bare strings and needs
 * no files, while the argument and rebuild tests work on real files in a temporary folder. Where
 * output is captured, the capture belongs to the whole process, so a case must end its own before
 * the next one begins.
 */
#include "console_program.h"
#include "insert_into_vfs.h"

#include <functional>

#include <gtest/gtest.h>

#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "test_support.h"
#include "vfs_builder.h"

using namespace vfs;
using namespace vfs_test;

TEST(ArchiveFromArgument, CutsAtOriginalAndNeedsAVfsName) {
    temp_dir dir;
    const std::string d = dir.path.string() + "/";
    // Neither X.vfs nor missing.vfs is written. X.vfs is still accepted because its backup is
    // there, while missing.vfs has nothing beside it and is refused.
    for (const char* name : {"X.vfs.original", "Y.VFS", "Z.vfs.ORIGINAL", "notes.txt", "x.original.vfs",
                             "old.original/data.vfs", "dir.vfs/inner.vfs", "vfs"})
        write_file(dir / name, "x");
    struct argument_case {
        std::string argument;
        std::optional<std::string> archive;
    };
    // The cut applies to the whole text, folders included: old.original/data.vfs exists and ends
    // in .vfs, yet it is refused, since only "old" is left before the cut.
    const std::vector<argument_case> cases = {
        {d + "X.vfs.original", d + "X.vfs"},  // only the backup exists
        {d + "X.vfs", d + "X.vfs"},
        {d + "Y.VFS", d + "Y.VFS"},
        {d + "Z.vfs.ORIGINAL", std::nullopt},  // not cut, not a .vfs name
        {d + "notes.txt", std::nullopt},
        {d + "missing.vfs", std::nullopt},
        {d + "x.original.vfs", std::nullopt},  // cut to "x"
        {d + "old.original/data.vfs", std::nullopt},
        {d + "dir.vfs", d + "dir.vfs"},  // a folder counts as something there
        {d + "vfs", std::nullopt},
    };
    for (const argument_case& c : cases) EXPECT_EQ(archive_from_argument(c.argument), c.archive) << c.argument;
}

TEST(SelectBatchArchives, ListsArchivesAndBackupsOnceInCodePointOrder) {
    // a.vfs and its backup give one entry, and z.vfs is listed from its backup alone. Hidden names
    // drop out, and so do c.VFS and e.vfs.ORIGINAL, because case counts here.
    const std::vector<std::string> names = {"b.vfs",       "B.vfs",        "a.vfs.original",
                                            "a.vfs",       ".hidden.vfs",  ".only.vfs.original",
                                            "c.VFS",       "notes.txt",    "x.original.vfs.original",
                                            "d.vfs.original.bak", "e.vfs.ORIGINAL", "\xc3\xa9.vfs",
                                            "z.vfs.original", "f.vfsx"};
    // Capitals sort before small letters, and the two-byte letter, which starts with 0xC3, sorts
    // after "z" (0x7A).
    EXPECT_EQ(select_batch_archives(names, false),
              (std::vector<std::string>{"B.vfs", "a.vfs", "b.vfs", "z.vfs", "\xc3\xa9.vfs"}));
}

TEST(SelectBatchArchives, IgnoringCaseCountsEachArchiveOnce) {
    const std::vector<std::string> names = {"DATA.VFS", "data.vfs.ORIGINAL", "Other.vfs.original",
                                            "other.VFS.Original", "b.vfs", ".x.VFS"};
    // Ignoring case merges names but does not change the order: "Other.vfs" still comes before
    // "b.vfs", as "O" is 0x4F and "b" is 0x62.
    EXPECT_EQ(select_batch_archives(names, true), (std::vector<std::string>{"DATA.VFS", "Other.vfs", "b.vfs"}));
}

TEST(RebuildVfsFile, TwoFirstRunsAtOnceNeverLoseTheOriginal) {
    // One run is held between its tests for a first run and the rename that
    // makes the backup; meanwhile another run makes the backup. A rename
    // that replaced would put the other run's new archive, or nothing, in
    // place of the original.
    temp_dir dir;
    const std::string archive = path_to_utf8(dir / "data.vfs");
    const std::filesystem::path backup = dir / "data.vfs.original";
    test_archive a;
    a.folders = {{.name = ""}};
    a.files = {{.name = "f.bin", .data = "original"}};
    const std::string original = canonical(a);
    write_file(dir / "data/f.bin", "replacement");
    // The same archive with only the file's data changed is what a correct rebuild must give, byte
    // for byte.
    a.files[0].data = "replacement";
    const std::string rebuilt = canonical(a);

    struct meanwhile_case {
        const char* what;
        std::function<void()> meanwhile;
        size_t runs;  // complete runs, for the progress lines
    };
    const std::vector<meanwhile_case> cases = {
        {"a whole second run", [&] { rebuild_vfs_file(archive); }, 2},
        {"a second run that made the backup and was killed",
         [&] { std::filesystem::rename(dir / "data.vfs", backup); }, 1},
    };
    for (const meanwhile_case& c : cases) {
        // The case before leaves a backup behind; with it still there, this would not be a first
        // run.
        std::filesystem::remove(backup);
        write_file(dir / "data.vfs", original);
        testing::internal::CaptureStdout();
        std::string error;
        // An exception that got out here would skip the end of the capture, so it is kept as text
        // and checked afterwards.
        try {
            rebuild_vfs_file(archive, c.meanwhile);
        } catch (const std::exception& e) {
            error = e.what();
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, "") << c.what;
        std::string lines;
        for (size_t k = 0; k < c.runs; ++k) lines += lines_for(archive, "Replacing /f.bin\n");
        EXPECT_EQ(printed, lines) << c.what;
        EXPECT_EQ(read_file(backup), original) << c.what;
        // Both runs use the same original and replacement, so the result is the same whichever
        // finishes last.
        EXPECT_EQ(read_file(dir / "data.vfs"), rebuilt) << c.what;
    }
}

TEST(ParseOneArgument, ANameMayLookLikeAnOption) {
    // Windows programs take "/x" for options by custom; here, as on every
    // other system, it is a path. "--" ends the options.
    struct parse_case {
        std::vector<std::string> args;
        std::optional<int> status;  // nullopt: the run goes on with `name`
        std::string name;
    };
    const std::vector<parse_case> cases = {
        {{"data.vfs"}, std::nullopt, "data.vfs"},
        {{"/games/data.vfs"}, std::nullopt, "/games/data.vfs"},
        {{"/h"}, std::nullopt, "/h"},
        {{"--", "-x.vfs"}, std::nullopt, "-x.vfs"},
        {{"--", "--help"}, std::nullopt, "--help"},
        {{"-h"}, 0, ""},
        {{"-x.vfs"}, 2, ""},
    };
    const one_argument_command command{"prog", "A test.", "name", "The name."};
    for (const parse_case& c : cases) {
        std::vector<std::string> words = {"prog"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        command_line line(words);
        // Starts empty for each case, so the expected "" shows that a run stopped by an option
        // sets no name.
        std::string name;
        // Help and error texts are caught only to keep them out of the test's output; their
        // wording is not checked.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::optional<int> status = parse_one_argument(command, line.argc(), line.argv.data(), name);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(name, c.name) << testing::PrintToString(c.args);
    }
}
