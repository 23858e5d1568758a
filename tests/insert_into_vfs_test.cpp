#include "insert_into_vfs.h"

#include <gtest/gtest.h>

#include "test_support.h"

using namespace vfs;
using namespace vfs_test;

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
        {d + "old.original/data.vfs", std::nullopt},
        {d + "dir.vfs", d + "dir.vfs"},  // a folder counts as something there
        {d + "vfs", std::nullopt},
    };
    for (const argument_case& c : cases) EXPECT_EQ(archive_from_argument(c.argument), c.archive) << c.argument;
}

TEST(SelectBatchArchives, ListsArchivesAndBackupsOnceInCodePointOrder) {
    const std::vector<std::string> names = {"b.vfs",       "B.vfs",        "a.vfs.original",
                                            "a.vfs",       ".hidden.vfs",  ".only.vfs.original",
                                            "c.VFS",       "notes.txt",    "x.original.vfs.original",
                                            "d.vfs.original.bak", "e.vfs.ORIGINAL", "\xc3\xa9.vfs",
                                            "z.vfs.original", "f.vfsx"};
    EXPECT_EQ(select_batch_archives(names, false),
              (std::vector<std::string>{"B.vfs", "a.vfs", "b.vfs", "z.vfs", "\xc3\xa9.vfs"}));
}

TEST(SelectBatchArchives, IgnoringCaseCountsEachArchiveOnce) {
    const std::vector<std::string> names = {"DATA.VFS", "data.vfs.ORIGINAL", "Other.vfs.original",
                                            "other.VFS.Original", "b.vfs", ".x.VFS"};
    EXPECT_EQ(select_batch_archives(names, true), (std::vector<std::string>{"DATA.VFS", "Other.vfs", "b.vfs"}));
}
