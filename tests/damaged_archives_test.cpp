// Damaged archives and their messages: every row of the table of malformed
// archives at the reader's, the rebuild's and list_vfs's level, one row of
// each kind on the real executables, and a backup cut short at every
// boundary between its fields.
#include <gtest/gtest.h>

#include "file_paths.h"
#include "input_file.h"
#include "malformed_archives.h"
#include "test_support.h"
#include "vfs_builder.h"
#include "vfs_format.h"
#include "vfs_listing.h"

using namespace vfs_test;

namespace {

// The message of the reader's vfs_error, "" when it reads the file.
std::string reader_error(const std::vector<std::byte>& bytes) {
    try {
        vfs::parse_vfs_file_with_folders(vfs::memory_input_file(bytes));
    } catch (const vfs::vfs_error& e) {
        return e.what();
    }
    return "";
}

// What list_vfs does with the file read as the backup of `archive`, in
// process: read, list, check; the message it stops with, "" when it lists
// the file without a fault.
std::string listing_error(const std::vector<std::byte>& bytes, const std::string& archive) {
    try {
        const vfs::input_file f = vfs::memory_input_file(bytes);
        const vfs::parsed_vfs parsed = vfs::read_for_listing(f, true);
        const vfs::vfs_listing listing = vfs::make_listing(parsed, archive);
        vfs::check_listing(parsed, listing, f.size(), "backup");
    } catch (const vfs::vfs_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(DamagedArchive, TheReaderNamesTheFault) {
    for (const malformed_archive& m : malformed_archives()) {
        const std::vector<std::byte> bytes = m.bytes();
        switch (m.by) {
            case found_by::magic:
                EXPECT_FALSE(vfs::parse_vfs_file_with_folders(vfs::memory_input_file(bytes)).has_magic) << m.what;
                break;
            case found_by::reader: EXPECT_EQ(reader_error(bytes), m.message) << m.what; break;
            case found_by::rebuild:
            case found_by::rebuild_damage: EXPECT_EQ(reader_error(bytes), "") << m.what; break;
        }
    }
}

TEST(DamagedArchive, TheRebuildStopsWithTheMessageAfterWhatItPrinted) {
    temp_dir dir;
    const std::string archive = vfs::path_to_utf8(dir / "x.vfs");
    for (const malformed_archive& m : malformed_archives()) {
        const rebuild_output r = rebuild_in_memory(m.bytes(), archive);
        EXPECT_EQ(r.error, rebuild_message(m, archive)) << m.what;
        EXPECT_EQ(r.out, m.printed) << m.what;
        EXPECT_EQ(r.err, "") << m.what;
    }
}

TEST(DamagedArchive, ListVfsFindsWhatTheRebuildWouldStopAt) {
    temp_dir dir;
    const std::string archive = vfs::path_to_utf8(dir / "x.vfs");
    for (const malformed_archive& m : malformed_archives())
        EXPECT_EQ(listing_error(m.bytes(), archive), listing_message(m)) << m.what;
}

TEST(DamagedArchive, ACutBackupNamesTheFieldItLeavesShort) {
    // Two folders ("" and "sub") and two files: fields end at 172, the data
    // block is 176..224, chunk tables 224..244, names 244..281.
    test_archive a;
    a.folders = {{.name = ""}, {.name = "sub", .parent_id = 0}};
    a.files = {{.name = "x.bin", .folder_id = 0, .data = "hello"},
               {.name = "y.bin", .folder_id = 1, .data = std::string(20, 'y')}};
    const std::string whole = canonical(a);
    ASSERT_EQ(whole.size(), 281u);
    ASSERT_EQ(layout_of(a).chunk_table_offset, 224u);
    ASSERT_EQ(layout_of(a).dictionary_offset, 244u);

    struct cut {
        size_t at;
        std::string field;  // the field that the cut leaves short, with its position
        size_t needs;
    };
    const std::vector<cut> cuts = {
        {0, "", 0},
        {3, "", 0},
        {4, "header_size at byte 4", 4},
        {8, "version at byte 8", 4},
        {12, "num_folders at byte 12", 4},
        {16, "folder record 0 at byte 16", 28},
        {30, "folder record 0 at byte 16", 28},
        {44, "folder record 1 at byte 44", 28},
        {72, "num_files at byte 72", 4},
        {76, "file record 0 at byte 76", 40},
        {116, "file record 1 at byte 116", 40},
        {155, "file record 1 at byte 116", 40},
        {156, "chunk_table_offset at byte 156", 8},
        {164, "dictionary_offset at byte 164", 8},
        {172, "chunk_table_size at byte 224", 4},  // alignment bytes
        {176, "chunk_table_size at byte 224", 4},  // the data block
        {200, "chunk_table_size at byte 224", 4},
        {224, "chunk_table_size at byte 224", 4},
        {228, "table_size of chunk table 0 at byte 228", 4},
        {232, "entries of chunk table 0 at byte 232", 4},
        {236, "table_size of chunk table 1 at byte 236", 4},
        {240, "entries of chunk table 1 at byte 240", 4},
        {244, "num_filenames at byte 244", 4},
        {248, "length of file name 0 at byte 248", 4},
        {252, "file name 0 at byte 252", 5},
        {255, "file name 0 at byte 252", 5},
        {257, "length of file name 1 at byte 257", 4},
        {261, "file name 1 at byte 261", 5},
        {266, "num_dir_names at byte 266", 4},
        {270, "length of folder name 0 at byte 270", 4},
        {274, "length of folder name 1 at byte 274", 4},
        {278, "folder name 1 at byte 278", 3},
        {280, "folder name 1 at byte 278", 3},
    };
    const auto message = [](const cut& c) {
        return "the backup \"data.vfs.original\" " +
               (c.field.empty() ? "is not a VFS3 archive (it does not begin with \"VFS3\")"
                                : "is damaged: truncated archive: " + c.field + " needs " + std::to_string(c.needs) +
                                      " bytes, but the file ends at byte " + std::to_string(c.at));
    };
    for (const cut& c : cuts) {
        const rebuild_output r = rebuild_in_memory(to_bytes(whole.substr(0, c.at)), "data.vfs");
        EXPECT_EQ(r.error, message(c)) << "cut at " << c.at;
        EXPECT_EQ(r.out, "") << "cut at " << c.at;
    }

    // On the real tool, a later run: the message on one line, the backup
    // and the archive as they were, no file left.
    temp_dir dir;
    for (const cut& c : {cuts[1], cuts[20]}) {
        const std::string backup = whole.substr(0, c.at);
        write_file(dir / "data.vfs.original", backup);
        write_file(dir / "data.vfs", "previous output");
        const run_result r = run_tool_in(dir.path);
        EXPECT_EQ(r.status, 1) << "cut at " << c.at;
        EXPECT_EQ(r.out, "") << "cut at " << c.at;
        EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: " + message(c) + "\n");
        EXPECT_EQ(read_file(dir / "data.vfs.original"), backup) << "cut at " << c.at;
        EXPECT_EQ(read_file(dir / "data.vfs"), "previous output") << "cut at " << c.at;
        EXPECT_EQ(temp_files_in(dir.path), std::vector<std::string>{}) << "cut at " << c.at;
    }
}

TEST(DamagedArchiveEndToEnd, ADamagedArchiveStopsTheBatch) {
    // a.vfs, b.vfs and c.vfs in batch mode, b damaged: a is rebuilt, the
    // run stops at b with one line, and a second one names c, which is not
    // reached. On a first run of
    // b no backup is made; on a later run both stay as they were.
    const std::string a_backup = canonical(files_in_sub({"a0", "a1"}));
    const std::string c_backup = canonical(files_in_sub({"c0"}));
    for (const malformed_archive& m : malformed_archives()) {
        if (!m.on_executable) continue;
        const std::string b_backup = to_string(m.bytes());
        for (const bool first_run : {true, false}) {
            const std::string context = std::string(m.what) + (first_run ? ", first run" : ", later run");
            temp_dir dir;
            write_file(dir / "a/sub/f1.bin", "new a1");
            write_file(dir / "c/sub/f0.bin", "new c0");
            if (first_run) {
                write_file(dir / "a.vfs", a_backup);
                write_file(dir / "b.vfs", b_backup);
                write_file(dir / "c.vfs", c_backup);
            } else {
                write_file(dir / "a.vfs.original", a_backup);
                write_file(dir / "a.vfs", "a: previous output");
                write_file(dir / "b.vfs.original", b_backup);
                write_file(dir / "b.vfs", "b: previous output");
                write_file(dir / "c.vfs.original", c_backup);
                write_file(dir / "c.vfs", "c: previous output");
            }

            const run_result r = run_tool_in(dir.path);
            EXPECT_EQ(r.status, 1) << context;
            EXPECT_EQ(r.out, lines_for("a.vfs", "Replacing /sub/f1.bin\n") + m.printed) << context;
            EXPECT_EQ(r.err,
                      "insert_into_vfs: b.vfs: " + (first_run ? first_run_message(m) : rebuild_message(m, "b.vfs")) +
                          "\ninsert_into_vfs: the run stopped there; not rebuilt: c.vfs\n")
                << context;
            EXPECT_EQ(read_file(dir / "a.vfs"), canonical(files_in_sub({"a0", "new a1"}))) << context;
            EXPECT_EQ(read_file(dir / "a.vfs.original"), a_backup) << context;
            if (first_run) {
                EXPECT_TRUE(read_file(dir / "b.vfs") == b_backup) << context;
                EXPECT_FALSE(std::filesystem::exists(dir / "b.vfs.original")) << context;
                EXPECT_EQ(read_file(dir / "c.vfs"), c_backup) << context;
                EXPECT_FALSE(std::filesystem::exists(dir / "c.vfs.original")) << context;
            } else {
                EXPECT_EQ(read_file(dir / "b.vfs"), "b: previous output") << context;
                EXPECT_TRUE(read_file(dir / "b.vfs.original") == b_backup) << context;
                EXPECT_EQ(read_file(dir / "c.vfs"), "c: previous output") << context;
                EXPECT_EQ(read_file(dir / "c.vfs.original"), c_backup) << context;
            }
            EXPECT_EQ(temp_files_in(dir.path), std::vector<std::string>{}) << context;
        }

        // list_vfs on the same backup: status 1 and its message, or the
        // listing when it finds no fault.
        temp_dir dir;
        write_file(dir / "b.vfs.original", b_backup);
        const run_result listed = run_list_vfs_in(dir.path, {"b.vfs.original"});
        if (m.listed) {
            EXPECT_EQ(listed.status, 1) << m.what;
            EXPECT_EQ(listed.err, "list_vfs: b.vfs.original: " + listing_message(m) + "\n") << m.what;
        } else {
            EXPECT_EQ(listed.status, 0) << m.what << ": " << listed.err;
        }
    }
}
