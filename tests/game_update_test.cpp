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

// Four files in "sub", each with a crc and flags of its own, so that a
// change of either is seen; f0 is kept packed (its chunk table counts
// packed bytes), and f2 and f3 share their stored data.
test_archive the_backup() {
    test_archive a = files_in_sub({"zero", "one", "two", ""});
    a.trailing = "bytes after the names, carried over";
    for (size_t k = 0; k < a.files.size(); ++k) {
        a.files[k].crc = 0x1000 + static_cast<uint32_t>(k);
        a.files[k].flags = static_cast<int32_t>(k);
    }
    a.files[0].unc_size = 10;
    a.files[0].chunk_table = std::vector<int32_t>{4};
    a.files[3].offset = 32;  // f2's data, shared
    a.files[3].cmp_size = 3;
    a.folders[1].crc = 0x77;
    a.folders[1].unk0 = 5;
    return a;
}

// The same records as another packer lays them out: pieces at odd places
// with gaps between them.
test_archive the_foreign_backup() {
    test_archive a = the_backup();
    a.files[0].offset = 3;
    a.files[1].offset = 9;
    a.files[2].offset = 21;
    a.files[3].offset = 21;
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

using replacements = std::map<std::string, std::string>;  // name in "data/sub" -> contents

void put_replacements(const temp_dir& dir, const replacements& files) {
    for (const auto& [name, contents] : files) write_file(dir / ("data/sub/" + name), contents);
}

// What the tool writes from backup with these replacement files.
std::string tool_output(const std::string& backup, const replacements& files) {
    temp_dir dir;
    put_replacements(dir, files);
    const rebuild_output r = rebuild_in_memory(to_bytes(backup), (dir / "data.vfs").string());
    EXPECT_EQ(r.error, "");
    return r.image;
}

std::string with_byte(const std::string& bytes, size_t at, char value) {
    return bytes.substr(0, at) + value + bytes.substr(at + 1);
}

std::string zeroed(std::string bytes, size_t from, size_t to) {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to), '\0');
    return bytes;
}

const std::string refusal_advice =
    "; nothing was changed. If the game was not updated, delete data.vfs and run again: it is rebuilt from "
    "data.vfs.original. To mod an updated game, delete data.vfs.original and run again.\n";

// An archive beside the backup, made from the backup's description (the
// two backups differ in their layout alone); nullopt: no archive.
using archive_maker = std::function<std::optional<std::string>(const test_archive& backup)>;

struct update_case {
    const char* what;
    archive_maker archive;
    replacements at_run;     // the replacement files present at the run
    std::string difference;  // empty: rebuilt
};

// An update of the archive as the tool lays it out (the same for both
// backups, whose records differ in their offsets alone).
archive_maker changed(const std::function<void(test_archive&)>& change) {
    return [change](const test_archive&) -> std::optional<std::string> {
        test_archive a = the_backup();
        change(a);
        return canonical(a);
    };
}

archive_maker output_with(const replacements& files) {
    return [files](const test_archive& backup) -> std::optional<std::string> {
        return tool_output(canonical(backup), files);
    };
}

archive_maker from_output(const replacements& files, const std::function<std::string(std::string)>& change) {
    return [files, change](const test_archive& backup) -> std::optional<std::string> {
        return change(tool_output(canonical(backup), files));
    };
}

archive_maker bytes_of(const std::optional<std::string>& bytes) {
    return [bytes](const test_archive&) { return bytes; };
}

std::string record(int k) { return "file record " + std::to_string(k) + " (\"/sub/f" + std::to_string(k) + ".bin\")"; }

const std::string neither =
    " has sizes and a chunk table that are neither the backup's nor those of a file stored as it is";

// Where the file records begin in the tool's output: after magic,
// header_size, version, num_folders, two folder records and num_files.
constexpr size_t files_at = 16 + 2 * 28 + 4;
// Where the data block begins there: after the file records and the two offsets.
constexpr size_t block_at = (files_at + 4 * 40 + 16 + 15) / 16 * 16;

// The check's verdict on the case's archive beside the backup, and the
// run of the tool on them: rebuilt from the backup, or refused with one
// line and nothing changed. With `kept`, beside them is what the run that
// put the archive in place keeps.
void expect_outcome(const update_case& c, bool foreign, bool kept) {
    const test_archive backup = foreign ? the_foreign_backup() : the_backup();
    const std::string backup_bytes = canonical(backup);
    const std::string context = std::string(c.what) + (foreign ? ", foreign backup" : "");
    temp_dir dir;
    write_file(dir / "data.vfs.original", backup_bytes);
    const std::optional<std::string> archive = c.archive(backup);
    if (archive) write_file(dir / "data.vfs", *archive);
    if (archive && kept) keep_state_as_a_run_would(dir / "data.vfs");
    put_replacements(dir, c.at_run);

    const vfs::origin_finding found =
        vfs::find_archive_origin(dir / "data.vfs", dir / "data.vfs.original", {!kept, (dir / "data").string()});
    const bool refused = !c.difference.empty();
    EXPECT_EQ(vfs::may_rebuild_over(found), !refused) << context << ": " << found.difference;
    if (refused) {
        EXPECT_EQ(found.difference, c.difference) << context;
    }

    const std::map<std::string, std::string> before = files_under(dir.path);
    const run_result r = run_tool_in(dir.path);
    if (refused) {
        EXPECT_EQ(r.status, 1) << context;
        EXPECT_EQ(r.out, "") << context;
        EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: data.vfs was not built from data.vfs.original (was the game "
                         "updated? " +
                             c.difference + ")" + refusal_advice)
            << context;
        EXPECT_TRUE(files_under(dir.path) == before) << context << ": the folder changed";
        EXPECT_EQ(temp_files_in(dir.path), std::vector<std::string>{}) << context;
    } else {
        EXPECT_EQ(r.status, 0) << context << ": " << r.err;
        EXPECT_EQ(r.err, "") << context;
        EXPECT_TRUE(read_file(dir / "data.vfs") == tool_output(backup_bytes, c.at_run)) << context;
        EXPECT_TRUE(read_file(dir / "data.vfs.original") == backup_bytes) << context;
    }
}

void expect_outcomes(const std::vector<update_case>& cases, bool kept = false) {
    for (const bool foreign : {false, true})
        for (const update_case& c : cases) expect_outcome(c, foreign, kept);
}

const std::string modder_file = "the modder's one";

// The tool's own outputs, as earlier runs left them, and the replacement
// files at the next run; the difference the check finds where nothing
// tells it that the archive is the tool's unchanged output.
std::vector<update_case> own_outputs() {
    const std::string gone = ", and no replacement file of it is there now";
    return {
        // Replacement files added, changed or removed since.
        {"the output of a run without replacement files", output_with({}), {{"f1.bin", modder_file}}, ""},
        {"the output of a run with a replacement file, now changed",
         output_with({{"f1.bin", "old"}}),
         {{"f1.bin", modder_file}},
         record(1) + " holds other stored data than the backup (from byte 1 of its 3 bytes)"},
        {"the same, the replacement file removed since",
         output_with({{"f1.bin", modder_file}}),
         {},
         record(1) + " holds stored data that is not the backup's" + gone},
        {"the packed file replaced, then a shared one",
         output_with({{"f0.bin", "0123456789"}}),
         {{"f2.bin", modder_file}},
         record(0) + " holds stored data that is not the backup's" + gone},
        {"a shared file replaced by its own bytes", output_with({{"f2.bin", "two"}, {"f3.bin", "two"}}), {}, ""},
        {"empty replacement files, removed since", output_with({{"f1.bin", ""}, {"f3.bin", ""}}), {}, ""},
        {"a replacement of three chunks",
         output_with({{"f1.bin", byte_pattern(300000, 1)}}),
         {},
         record(1) + " holds stored data that is not the backup's" + gone},
        // Its records are the backup's: only its stored bytes differ.
        {"a replacement file as long as the file it replaced",
         output_with({{"f1.bin", "ONE"}}),
         {},
         record(1) + " holds other stored data than the backup (from byte 0 of its 3 bytes)"},
        {"a shared file replaced by bytes of its length",
         output_with({{"f2.bin", "TWO"}}),
         {},
         record(2) + " holds stored data that is not the backup's" + gone},
        {"the backup put back",
         [](const test_archive& b) -> std::optional<std::string> { return canonical(b); },
         {{"f1.bin", modder_file}},
         ""},
        // The replacement files that made it are still there.
        {"replacement files unchanged",
         output_with({{"f1.bin", "ONE"}, {"f0.bin", "0123456789"}, {"f2.bin", "TWO"}}),
         {{"f1.bin", "ONE"}, {"f0.bin", "0123456789"}, {"f2.bin", "TWO"}},
         ""},
        {"one of them changed, its length kept",
         output_with({{"f1.bin", "ONE"}, {"f2.bin", "TWO"}}),
         {{"f1.bin", "ONE"}, {"f2.bin", "TwO"}},
         record(2) + " holds other stored data than its replacement file"},
    };
}

}  // namespace

TEST(GameUpdate, WhatTheToolWroteIsRebuilt) {
    // With what the run that wrote it keeps beside the backup, the tool's
    // own output is rebuilt whatever the replacement files are now.
    std::vector<update_case> cases = own_outputs();
    for (update_case& c : cases) c.difference.clear();
    expect_outcomes(cases, true);
}

TEST(GameUpdate, WithoutWhatTheRunKeptItsOutputIsRebuiltWhileItsReplacementFilesAreUnchanged) {
    // An older version's output, or a copied folder: the stored data is
    // compared, and what neither the backup nor a replacement file holds
    // now could be an update.
    expect_outcomes(own_outputs());
}

TEST(GameUpdate, WhatHoldsNothingToKeepIsRebuilt) {
    expect_outcomes({
        {"no archive", bytes_of(std::nullopt), {}, ""},
        {"an empty file", bytes_of(std::string()), {}, ""},
        {"zeros", bytes_of(std::string(4096, '\0')), {}, ""},
        {"junk", bytes_of(std::string("PK\3\4 not an archive")), {}, ""},
        {"an archive cut short", from_output({}, [](std::string b) { return b.substr(0, 60); }), {}, ""},
        {"an archive cut short in its dictionary",
         from_output({}, [](std::string b) { return b.substr(0, b.size() - 4); }),
         {},
         ""},
        {"a zeroed page over the file records",
         from_output({}, [](std::string b) { return zeroed(b, files_at, files_at + 120); }),
         {},
         ""},
    });
}

TEST(GameUpdate, AnUpdateOfTheRecordsIsRefused) {
    expect_outcomes({
        {"a folder's crc changed",
         changed([](test_archive& a) { a.folders[1].crc = 0x78; }),
         {},
         "folder record 1 has crc 120, the backup 119"},
        {"a folder's unk0 changed",
         changed([](test_archive& a) { a.folders[1].unk0 = 6; }),
         {},
         "folder record 1 has unk0 6, the backup 5"},
        {"two folders' folder_ids swapped, with their names",
         changed([](test_archive& a) {
             a.folders[0].folder_id = 1;
             a.folders[1].folder_id = 0;
             a.dirnames = std::vector<std::string>{"sub", ""};
         }),
         {},
         "folder record 0 has folder_id 1, the backup 0"},
        {"one file's crc changed",
         changed([](test_archive& a) { a.files[1].crc = 0xbad; }),
         {},
         record(1) + " has crc 2989, the backup 4097"},
        {"one file's flags changed",
         changed([](test_archive& a) { a.files[2].flags = 9; }),
         {},
         record(2) + " has flags 9, the backup 2"},
        {"two files' ids swapped",
         from_output({},
                     [](std::string b) { return with_byte(with_byte(b, files_at + 28, 1), files_at + 40 + 28, 0); }),
         {},
         record(0) + " has file_id 1, the backup 0"},
        {"one file's folder_id changed",
         from_output({}, [](std::string b) { return with_byte(b, files_at + 36, 0); }),
         {},
         record(0) + " has folder_id 0, the backup 1"},
    });
}

TEST(GameUpdate, AnUpdateOfTheLayoutOrTheDataIsRefused) {
    expect_outcomes({
        {"a folder added",
         changed([](test_archive& a) { a.folders.push_back({.name = "new", .parent_id = 0}); }),
         {},
         "it has 3 folder records, the backup 2"},
        {"a file added",
         changed([](test_archive& a) { a.files.push_back({.name = "f4.bin", .folder_id = 1, .data = "4"}); }),
         {},
         "it has 5 file records, the backup 4"},
        {"the header's version changed",
         from_output({}, [](std::string b) { return with_byte(b, 8, 2); }),
         {},
         "its version is 2, where a rebuild writes 1"},
        {"the header's header_size changed",
         from_output({}, [](std::string b) { return with_byte(b, 4, 17); }),
         {},
         "its header_size is 17, where a rebuild writes 16"},
        {"the packed file packed to another size",
         changed([](test_archive& a) {
             a.files[0].chunk_table = std::vector<int32_t>{5};
             a.files[0].data = "zero!";
         }),
         {},
         record(0) + neither},
        {"the packed file's size changed, its chunk table not",
         changed([](test_archive& a) { a.files[0].unc_size = 11; }),
         {},
         record(0) + neither},
        {"the packed file's chunk table changed, its sizes not",
         changed([](test_archive& a) {
             a.files[0].chunk_table = std::vector<int32_t>{2, 2};
         }),
         {},
         record(0) + neither},
        {"a file grown, with the chunk table of one stored as it is but its unc_size not",
         changed([](test_archive& a) {
             a.files[1].data = "one!!";
             a.files[1].unc_size = 7;
             a.files[1].chunk_table = std::vector<int32_t>{-5};
         }),
         {},
         record(1) + neither},
        {"one file stored as it is, with a chunk table of other chunks",
         changed([](test_archive& a) {
             a.files[1].data = byte_pattern(140000, 2);
             a.files[1].chunk_table = std::vector<int32_t>{-70000, -70000};
         }),
         {},
         record(1) + neither},
        {"the packed file's bytes changed, every size kept",
         from_output({}, [](std::string b) { return with_byte(b, block_at + 2, 'X'); }),
         {},
         record(0) + " holds other stored data than the backup (from byte 2 of its 4 bytes)"},
        {"the packed file's bytes changed in the output of a run with a replacement file",
         from_output({{"f1.bin", "longer than before"}}, [](std::string b) { return with_byte(b, block_at, 'Z'); }),
         {},
         record(0) + " holds other stored data than the backup (from byte 0 of its 4 bytes)"},
        {"one file's data 16 bytes further on",
         changed([](test_archive& a) {
             a.files[1].offset = 32;
             a.files[2].offset = 48;
             a.files[3].offset = 48;
         }),
         {},
         record(1) + " lies at byte 32 of the data block, where a rebuild puts it at byte 16"},
        {"bytes between the data and the chunk tables",
         changed([](test_archive& a) { a.gap_before_chunk_tables = std::string(16, '\0'); }),
         {},
         "its chunk tables begin at byte 320, where a rebuild puts them at byte 304"},
        {"bytes between the chunk tables and the names",
         changed([](test_archive& a) { a.gap_before_dictionary = "x"; }),
         {},
         "its name dictionary begins at byte 341, where a rebuild puts it at byte 340"},
        {"a byte more at the end",
         from_output({}, [](std::string b) { return b + "x"; }),
         {},
         "the name dictionary differs"},
        {"a file renamed",
         changed([](test_archive& a) { a.files[0].name = "g0.bin"; }),
         {},
         "the name dictionary differs"},
        {"a name that is not UTF-8",
         changed([](test_archive& a) { a.files[0].name = "\xff.bin"; }),
         {},
         "the name dictionary differs"},
        {"another version of the format",
         from_output({}, [](std::string b) { return with_byte(b, 3, '4'); }),
         {},
         "it begins with \"VFS4\", another version of the format"},
    });
}

TEST(GameUpdate, AnUpdateInTheGamePackersLayoutIsRefused) {
    // A file grown and stored as it is, its crc unchanged, the data laid out
    // as the game's packer lays it: sizes a replacement could give, but a
    // layout that no rebuild gives.
    const test_archive backup = the_foreign_backup();
    test_archive update = backup;
    update.files[1].data = "one, and longer";
    update.files[1].chunk_table.reset();
    update.files[2].offset = update.files[3].offset = 27;
    temp_dir dir;
    write_file(dir / "data.vfs.original", canonical(backup));
    write_file(dir / "data.vfs", canonical(update));
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: data.vfs was not built from data.vfs.original (was the game "
                     "updated? file record 0 (\"/sub/f0.bin\") lies at byte 3 of the data block, where a rebuild puts "
                     "it at byte 0)" +
                         refusal_advice);
    EXPECT_TRUE(read_file(dir / "data.vfs") == canonical(update));
}

TEST(GameUpdate, TheBackupPutBackInThePackersLayoutHoldsEveryByteOfIt) {
    // The tool never writes the packer's layout: an archive in it is the
    // backup itself, or an update, even where a record has the form of a
    // replacement file.
    const test_archive backup = the_foreign_backup();
    struct case_ {
        const char* what;
        std::function<void(test_archive&)> change;
        std::string difference;
    };
    const std::vector<case_> cases = {
        {"a stored file's bytes changed, its length kept", [](test_archive& a) { a.files[1].data = "onX"; },
         record(1) + " holds other stored data than the backup (from byte 2 of its 3 bytes)"},
        {"a stored file grown by a byte in its place",
         [](test_archive& a) {
             a.files[1].data = "one!";
             a.files[1].chunk_table.reset();
         },
         record(0) + " lies at byte 3 of the data block, where a rebuild puts it at byte 0"},
    };
    for (const case_& c : cases) {
        test_archive update = backup;
        c.change(update);
        temp_dir dir;
        write_file(dir / "data.vfs.original", canonical(backup));
        write_file(dir / "data.vfs", canonical(update));
        const vfs::origin_finding found = vfs::find_archive_origin(dir / "data.vfs", dir / "data.vfs.original");
        EXPECT_EQ(found.origin, vfs::archive_origin::other) << c.what;
        EXPECT_EQ(found.difference, c.difference) << c.what;
    }
}

TEST(GameUpdate, AnArchiveThatCannotBeReadIsRefused) {
    // The check fails closed: what it cannot read may be an update.
    temp_dir dir;
    write_file(dir / "data.vfs.original", canonical(the_backup()));
    fs::create_directory(dir / "data.vfs");
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: data.vfs cannot be read to check that it was built from "
                     "data.vfs.original (\"data.vfs\" is not a regular file)" +
                         refusal_advice);
    EXPECT_TRUE(fs::is_directory(dir / "data.vfs"));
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
            EXPECT_TRUE(read_file(dir / "data.vfs") == canonical(with_data(update, 4, "modded")));
        } else {
            EXPECT_TRUE(read_file(dir / "data.vfs.original") == backup_bytes);
            EXPECT_TRUE(read_file(dir / "data.vfs") == backup_bytes);
        }
    }
}
