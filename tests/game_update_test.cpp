// An archive beside its backup is rebuilt only when a rebuild of that
// backup could have made it: the tool's own outputs, with replacement files
// or without, also when those files are gone since. An archive with other
// records or names (the game's updater replaced it) is refused in one line
// and nothing changes, since the rebuild would undo the update. An archive
// that is missing, damaged or no VFS3 archive is rebuilt as ever.
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "file_paths.h"
#include "test_support.h"
#include "vfs_builder.h"
#include "vfs_origin.h"
#include "vfs_rebuild.h"

using namespace vfs_test;
namespace fs = std::filesystem;

namespace {

// Three files in "sub", each with a crc and flags of its own, so that a
// change of either is seen.
test_archive the_backup() {
    test_archive a = files_in_sub({"zero", "one", "two"});
    a.trailing = "bytes after the names, carried over";
    for (size_t k = 0; k < a.files.size(); ++k) {
        a.files[k].crc = 0x1000 + static_cast<uint32_t>(k);
        a.files[k].flags = static_cast<int32_t>(k);
    }
    a.folders[1].crc = 0x77;
    return a;
}

// Every file under dir, with its bytes, but the tool's own copy.
std::map<std::string, std::string> files_under(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "insert_into_vfs")
            files[fs::relative(e.path(), dir).string()] = read_file(e.path());
    return files;
}

}  // namespace

TEST(GameUpdate, OnlyAnArchiveTheBackupCanGiveIsRebuilt) {
    const test_archive backup = the_backup();
    const std::string backup_bytes = canonical(backup);
    const std::string replacement = "the modder's one";
    struct update_case {
        const char* what;
        std::optional<std::string> archive;  // nullopt: no archive beside the backup
        bool replacement_there;              // data/sub/f1.bin at the run
        std::string difference;              // empty: rebuilt
    };
    const auto changed = [&](const std::function<void(test_archive&)>& change) {
        test_archive a = backup;
        change(a);
        return canonical(a);
    };
    const std::string stored_record =
        "file record 1 (\"/sub/f1.bin\") has sizes and a chunk table that are neither the "
        "backup's nor those of a file stored as it is";
    const std::vector<update_case> cases = {
        // What the tool itself writes.
        {"the output of a run without replacement files", backup_bytes, false, ""},
        {"the output of a run with a replacement file", canonical(with_data(backup, 1, replacement)), true, ""},
        {"the same, the replacement file removed since", canonical(with_data(backup, 1, replacement)), false, ""},
        {"an empty replacement file, removed since", canonical(with_data(backup, 1, "")), false, ""},
        {"a replacement of three chunks", changed([](test_archive& a) {
             a = with_data(a, 2, byte_pattern(300000, 1));
             a.files[2].chunk_table = vfs::stored_chunk_table(300000);
         }),
         true, ""},
        // What an update brings.
        {"one file packed to another size", changed([](test_archive& a) {
             a.files[1].data = "one, and longer";
             a.files[1].chunk_table = std::vector<int32_t>{15};
         }),
         false, stored_record},
        {"one file's size changed, its chunk table not", changed([](test_archive& a) { a.files[1].unc_size = 40; }),
         false, stored_record},
        {"one file stored as it is, with a chunk table of other chunks", changed([](test_archive& a) {
             a.files[1].data = byte_pattern(140000, 2);
             a.files[1].chunk_table = std::vector<int32_t>{-70000, -70000};
         }),
         false, stored_record},
        {"one file's crc changed", changed([](test_archive& a) { a.files[1].crc = 0xbad; }), false,
         "file record 1 (\"/sub/f1.bin\") has another crc"},
        {"one file's flags changed", changed([](test_archive& a) { a.files[2].flags = 9; }), false,
         "file record 2 (\"/sub/f2.bin\") has other flags"},
        {"a file added",
         changed([](test_archive& a) { a.files.push_back({.name = "f3.bin", .folder_id = 1, .data = "3"}); }), false,
         "it has 4 file records, the backup 3"},
        {"a file renamed", changed([](test_archive& a) { a.files[0].name = "g0.bin"; }), false,
         "the name dictionary differs"},
        {"a folder record changed", changed([](test_archive& a) { a.folders[1].crc = 0x78; }), false,
         "folder record 1 differs"},
        // What is no archive of any kind is rebuilt.
        {"no archive", std::nullopt, true, ""},
        {"an archive cut short", backup_bytes.substr(0, 60), true, ""},
        {"no VFS3 archive", std::string("PK\3\4 not an archive"), true, ""},
        {"an empty file", std::string(), true, ""},
        {"an archive cut short in its dictionary", backup_bytes.substr(0, backup_bytes.size() - 4), true, ""},
    };
    for (const update_case& c : cases) {
        temp_dir dir;
        write_file(dir / "data.vfs.original", backup_bytes);
        if (c.archive) write_file(dir / "data.vfs", *c.archive);
        if (c.replacement_there) write_file(dir / "data/sub/f1.bin", replacement);

        const vfs::origin_finding found = vfs::find_archive_origin(dir / "data.vfs", dir / "data.vfs.original");
        const bool refused = !c.difference.empty();
        // What the tool could have written; the rest cannot be read as a
        // whole VFS3 archive.
        const bool readable = c.archive && c.archive->starts_with("VFS3") &&
                              !std::string(c.what).starts_with("an archive cut short");
        EXPECT_EQ(found.origin, refused    ? vfs::archive_origin::other
                                : readable ? vfs::archive_origin::rebuilt
                                           : vfs::archive_origin::unknown)
            << c.what;
        EXPECT_EQ(found.difference, c.difference) << c.what;

        const std::map<std::string, std::string> before = files_under(dir.path);
        const run_result r = run_tool_in(dir.path);
        if (refused) {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.out, "") << c.what;
            EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: data.vfs was not built from data.vfs.original (was the game "
                             "updated?); nothing was changed. To mod the new data.vfs, delete data.vfs.original; to go "
                             "back to the original, delete data.vfs. Then run again.\n")
                << c.what;
            EXPECT_TRUE(files_under(dir.path) == before) << c.what << ": the folder changed";
            EXPECT_EQ(temp_files_in(dir.path), std::vector<std::string>{}) << c.what;
        } else {
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            EXPECT_EQ(r.err, "") << c.what;
            EXPECT_TRUE(read_file(dir / "data.vfs") ==
                        (c.replacement_there ? canonical(with_data(backup, 1, replacement)) : backup_bytes))
                << c.what;
            EXPECT_TRUE(read_file(dir / "data.vfs.original") == backup_bytes) << c.what;
        }
    }
}

TEST(GameUpdate, TheUserChoosesByDeletingOneOfTheTwo) {
    // The two ways out that the refusal names both work.
    const std::string backup_bytes = canonical(the_backup());
    test_archive update = the_backup();
    update.files.push_back({.name = "new.bin", .folder_id = 1, .data = "added by the update"});
    const std::string update_bytes = canonical(update);
    for (const bool keep_update : {true, false}) {
        temp_dir dir;
        write_file(dir / "data.vfs.original", backup_bytes);
        write_file(dir / "data.vfs", update_bytes);
        write_file(dir / "data/sub/new.bin", "modded");
        ASSERT_EQ(run_tool_in(dir.path).status, 1);
        fs::remove(dir / (keep_update ? "data.vfs.original" : "data.vfs"));
        const run_result r = run_tool_in(dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        if (keep_update) {
            // The update is the new original.
            EXPECT_TRUE(read_file(dir / "data.vfs.original") == update_bytes);
            EXPECT_TRUE(read_file(dir / "data.vfs") == canonical(with_data(update, 3, "modded")));
        } else {
            EXPECT_TRUE(read_file(dir / "data.vfs.original") == backup_bytes);
            EXPECT_TRUE(read_file(dir / "data.vfs") == backup_bytes);
        }
    }
}
