// list_vfs: reading archives as the tool writes them, the listing, its
// checks, and end-to-end runs of the real executable beside the main tool.
// What it says of damaged archives is in damaged_archives_test.cpp.
#include "vfs_listing.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "file_paths.h"
#include "sample_archive.h"
#include "test_support.h"
#include "version.h"
#include "vfs_builder.h"
#include "vfs_format.h"

using namespace vfs;
using namespace vfs_test;

namespace {

// Length of the chunk tables that build_vfs writes for files with default
// tables: a size field each, one entry for a non-empty file.
uint32_t default_tables_size(const test_archive& a) {
    uint32_t n = 0;
    for (const test_file& f : a.files) n += f.data.empty() ? 4 : 8;
    return n;
}

// Three files by file_id whose chunk tables hold 2, 1 and 0 entries.
test_archive tables_2_1_0() {
    test_archive a;
    a.folders = {{.name = ""}};
    a.files = {{.name = "two", .data = std::string(20, 'a'), .chunk_table = std::vector<int32_t>{-10, -10}},
               {.name = "one", .data = "bbbb"},
               {.name = "none"}};
    return a;
}

// A listing's replacement paths as list_vfs shows them on this host: on
// Windows with backslashes, as users there type them.
std::string as_shown(std::string listing) {
#ifdef _WIN32
    std::replace(listing.begin(), listing.end(), '/', '\\');
#endif
    return listing;
}

std::string read_error(const std::vector<std::byte>& bytes, bool is_backup) {
    try {
        read_for_listing(memory_input_file(bytes), is_backup);
    } catch (const vfs_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ListingTarget, ABackupStandsForItsArchive) {
    struct target_case {
        std::string argument;
        std::string archive_name;
        bool is_backup;
    };
    const std::vector<target_case> cases = {
        {"data.vfs.original", "data.vfs", true},
        {"data.vfs", "data.vfs", false},
        {"dir.original/x.vfs.original", "dir.original/x.vfs", true},
        // The suffix in other letters: the backup where names ignore letter
        // case (the tool finds it there as the backup), else an archive.
        {"data.vfs.ORIGINAL", host_uses_windows_rules ? "data.vfs" : "data.vfs.ORIGINAL", host_uses_windows_rules},
        {"sub/data.vfs.Original", host_uses_windows_rules ? "sub/data.vfs" : "sub/data.vfs.Original",
         host_uses_windows_rules},
        {".ORIGINAL", ".ORIGINAL", false},
        {"x.original.vfs", "x.original.vfs", false},
    };
    for (const target_case& c : cases) {
        const listing_target t = listing_target_for(c.argument);
        EXPECT_EQ(t.file, c.argument);
        EXPECT_EQ(t.archive_name, c.archive_name) << c.argument;
        EXPECT_EQ(t.is_backup, c.is_backup) << c.argument;
    }
}

TEST(ReadForListing, ReadsArchivesAndBackupsAlike) {
    // An archive as the tool writes it may end in an empty table that the
    // stored size leaves out; list_vfs reads it as the rebuild reads a
    // backup, whichever of the two the file is.
    struct table_case {
        const char* what;
        test_archive archive;
    };
    test_archive counted = tables_2_1_0();
    counted.chunk_table_size = 28;  // the tables and the size field itself
    test_archive middle_empty = tables_2_1_0();
    std::swap(middle_empty.files[1], middle_empty.files[2]);
    test_archive single_empty;
    single_empty.folders = {{.name = ""}};
    single_empty.files = {{.name = "empty"}};
    const std::vector<table_case> cases = {
        {"2,1,0 as the tool writes it", tables_2_1_0()},
        {"2,1,0 with the size counting itself", counted},
        {"2,0,1", middle_empty},
        {"one empty table, size 4", single_empty},
    };
    for (const table_case& c : cases) {
        const std::vector<std::byte> bytes = build_vfs(c.archive);
        for (const bool is_backup : {false, true}) {
            const parsed_vfs p = read_for_listing(memory_input_file(bytes), is_backup);
            ASSERT_EQ(p.files.size(), c.archive.files.size()) << c.what;
            for (size_t k = 0; k < p.files.size(); ++k) {
                const test_file& f = c.archive.files[k];
                EXPECT_EQ(p.files[k].filename(p), f.name) << c.what;
                EXPECT_EQ(p.files[k].chunk_table(p).size(), f.chunk_table ? f.chunk_table->size() : !f.data.empty())
                    << c.what << " " << f.name;
                EXPECT_EQ(p.files[k].true_offset(p), layout_of(c.archive).file_block_offset + p.files[k].offset)
                    << c.what;
            }
            EXPECT_EQ(p.chunk_table_offset, layout_of(c.archive).chunk_table_offset) << c.what;
            EXPECT_EQ(p.dictionary_offset, layout_of(c.archive).dictionary_offset) << c.what;
        }
    }
}

TEST(ReadForListing, AnArchiveAndABackupGiveTheReadersMessage) {
    // Each malformed archive, read as a backup, is in the table of
    // malformed archives (damaged_archives_test.cpp); read as an archive
    // it gives the same message, but for the noun of a file that is no
    // archive at all.
    // An archive of the tool's shape with a fault of its own: the message
    // names the byte positions of the file, not of anything made from it.
    test_archive bad_name = tables_2_1_0();
    bad_name.files[0].name = "\xff";
    const std::vector<std::byte> bytes = build_vfs(bad_name);
    const std::string message = read_error(bytes, false);
    EXPECT_EQ(message, read_error(bytes, true));
    const std::string name_at = std::to_string(layout_of(bad_name).dictionary_offset + 8);
    EXPECT_EQ(message, "file name 0 at byte " + name_at + " is not valid UTF-8 (byte " + name_at + ")");

    const std::vector<std::byte> not_vfs = to_bytes("PK\3\4 and more");
    EXPECT_EQ(read_error(not_vfs, false), "the archive is not a VFS3 archive (it does not begin with \"VFS3\")");
    EXPECT_EQ(read_error(not_vfs, true), "the backup is not a VFS3 archive (it does not begin with \"VFS3\")");
}

namespace {

// Every kind of line a listing has: nested and UTF-8 folders, a packed
// file, two records sharing stored data, an unsafe name, an empty last file
// (its empty table left out by the stored size, as the tool writes it), and
// records out of path order.
test_archive varied_archive() {
    test_archive a;
    a.folders = {{.name = ""}, {.name = "maps", .parent_id = 0}, {.name = "\xc3\xbc", .parent_id = 0}};
    a.files = {{.name = "z.txt", .folder_id = 0, .data = "zzz"},
               {.name = "level1.map",
                .folder_id = 1,
                .data = std::string(100, 'p'),
                .unc_size = 300,
                .chunk_table = std::vector<int32_t>{40, 60}},
               {.name = "a b.txt", .folder_id = 2, .data = "hello"},
               {.name = "shared.bin", .folder_id = 0, .data = "hello", .offset = 128},
               {.name = "..", .folder_id = 1, .data = "x"},
               {.name = "empty.bin", .folder_id = 0}};
    return a;
}

const std::string varied_listing =
    "      size      stored  form    replacement path\n"
    "         0           0  as is   data/empty.bin\n"
    "         1           1  as is   data/maps/..  [unsafe path: never looked up, kept as stored]\n"
    "       300         100  packed  data/maps/level1.map\n"
    "         5           5  as is   data/shared.bin\n"
    "         3           3  as is   data/z.txt  [replaced by 13 bytes]\n"
    "         5           5  as is   data/\xc3\xbc/a b.txt\n"
    "3 folders, 6 files, 5 stored items; 314 bytes in files, 109 bytes stored; 1 to be replaced, 1 unsafe path\n";

}  // namespace

TEST(ListVfs, ListsReplacementPathsSizesFormsAndWhatTheRebuildWouldDo) {
    temp_dir dir;
    write_file(dir / "game/data.vfs", build_vfs(varied_archive()));
    write_file(dir / "game/data/z.txt", "new z content");
    // A file at the same path relative to the current folder is not the one.
    write_file(dir / "data/shared.bin", "elsewhere");

    const run_result beside = run_list_vfs_in(dir / "game", {"data.vfs"});
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(beside.out, as_shown(varied_listing));
    EXPECT_EQ(beside.err, "");

    // Paths are shown from the archive's folder, wherever list_vfs starts.
    const run_result from_above = run_list_vfs_in(dir.path, {"game/data.vfs"});
    EXPECT_EQ(from_above.status, 0) << from_above.err;
    EXPECT_EQ(from_above.out, as_shown(varied_listing));
}

TEST(ListVfs, ReplacementPathsAreShownAsTheHostsUsersTypeThem) {
    // The path in the guide, exactly as printed: a Windows user copies it
    // into a file manager or a command line.
    temp_dir dir;
    write_file(dir / "data.vfs", build_vfs(sample_archive()));
    const run_result r = run_list_vfs_in(dir.path, {"data.vfs"});
    EXPECT_EQ(r.status, 0) << r.err;
#ifdef _WIN32
    const std::string shown = "  as is   data\\text\\greeting.txt\n";
#else
    const std::string shown = "  as is   data/text/greeting.txt\n";
#endif
    EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
}

TEST(ListVfs, ARootWithANameGivesPathsWithoutASeparator) {
    // The replacement path is folder name + location + "/" + name, joined as
    // they stand: list_vfs shows exactly where the tool looks.
    temp_dir dir;
    test_archive a;
    a.folders = {{.name = "assets"}, {.name = "maps", .parent_id = 0}};
    a.files = {{.name = "m.bin", .folder_id = 1, .data = "m"}};
    a.chunk_table_size = 8 + 4;
    write_file(dir / "data.vfs.original", build_vfs(a));
    write_file(dir / "dataassets/maps/m.bin", "new");
    const run_result r = run_list_vfs_in(dir.path, {"data.vfs.original"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).at(1),
              as_shown("         1           1  as is   dataassets/maps/m.bin  [replaced by 3 bytes]"));
}

TEST(ListVfs, RoundTripThroughTheMainTool) {
    temp_dir dir;
    // The sample with an empty last file; the backup's chunk_table_size
    // counts itself, while the archive the tool writes stores the tables'
    // length alone.
    test_archive a = sample_archive();
    a.files.push_back({.name = "empty.txt", .folder_id = 1});
    a.chunk_table_size = default_tables_size(a) + 4;
    write_file(dir / "data.vfs.original", build_vfs(a));

    const run_result plain = run_tool_in(dir.path);
    ASSERT_EQ(plain.status, 0) << plain.err;
    a.chunk_table_size.reset();
    EXPECT_EQ(read_file(dir / "data.vfs"), canonical(a));
    const run_result backup = run_list_vfs_in(dir.path, {"data.vfs.original"});
    const run_result rebuilt = run_list_vfs_in(dir.path, {"data.vfs"});
    EXPECT_EQ(backup.status, 0) << backup.err;
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(rebuilt.out, backup.out);
    EXPECT_EQ(lines_of(backup.out).back(),
              "3 folders, 4 files, 4 stored items; 1053 bytes in files, 1053 bytes stored; 0 to be replaced");

    // With a replacement file, the rebuilt archive differs in the replaced
    // record alone, which is now stored as is with the new size.
    write_file(dir / ("data" + std::string(sample_replacement_inner_path())), sample_replacement_content());
    ASSERT_EQ(run_tool_in(dir.path).status, 0);
    const std::vector<std::string> before = lines_of(run_list_vfs_in(dir.path, {"data.vfs.original"}).out);
    const run_result after_run = run_list_vfs_in(dir.path, {"data.vfs"});
    EXPECT_EQ(after_run.status, 0) << after_run.err;
    const std::vector<std::string> after = lines_of(after_run.out);
    ASSERT_EQ(after.size(), before.size());
    for (size_t k = 0; k + 1 < after.size(); ++k) {
        if (before[k].find("greeting.txt") == std::string::npos) {
            EXPECT_EQ(after[k], before[k]);
            continue;
        }
        EXPECT_EQ(before[k],
                  as_shown("        24          24  as is   data/text/greeting.txt  [replaced by 31 bytes]"));
        EXPECT_EQ(after[k], as_shown("        31          31  as is   data/text/greeting.txt  [replaced by 31 bytes]"));
    }
    EXPECT_EQ(after.back(),
              "3 folders, 4 files, 4 stored items; 1060 bytes in files, 1060 bytes stored; 1 to be replaced");
}

TEST(ListVfs, BothProgramsReadAnArchiveThatEndsInAnEmptyTable) {
    // An empty replacement file for the record with the highest file_id
    // gives the archive the tool writes an empty last chunk table, which
    // the stored chunk_table_size (the tables' length alone) leaves out.
    temp_dir dir;
    write_file(dir / "data.vfs", canonical(sample_archive()));
    write_file(dir / "data/images/logo.bin", "");
    const run_result first = run_tool_in(dir.path);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string written = read_file(dir / "data.vfs");
    test_archive expected = sample_archive();
    expected.files[2].data.clear();
    ASSERT_EQ(written, canonical(expected));

    const run_result listed = run_list_vfs_in(dir.path, {"data.vfs"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(
                  as_shown("\n         0           0  as is   data/images/logo.bin  [replaced by 0 bytes]\n")),
              std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.err, "");

    // The tool itself, with that archive as the backup of another one.
    write_file(dir / "again.vfs.original", written);
    const run_result again = run_tool_in(dir.path, {"again.vfs"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(dir / "again.vfs"), written);
}

TEST(ListVfs, CommandLine) {
    temp_dir dir;
    const run_result help = run_list_vfs_in(dir.path, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
    EXPECT_TRUE(help.out.starts_with("list_vfs " VFS_VERSION)) << help.out;
    EXPECT_EQ(help.err, "");
    const run_result version = run_list_vfs_in(dir.path, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "list_vfs " VFS_VERSION "\n");
    EXPECT_EQ(version.err, "");
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--verbose", "a.vfs"}}) {
        const run_result r = run_list_vfs_in(dir.path, args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("Usage:", 0), 0u) << r.err;
    }
    // Several archives dropped at once: one line, nothing listed.
    const run_result several = run_list_vfs_in(dir.path, {"a.vfs", "b.vfs", "c.vfs"});
    EXPECT_EQ(several.status, 2);
    EXPECT_EQ(several.out, "");
    EXPECT_EQ(several.err, "list_vfs: 3 files were given at once; nothing was listed. Drop (or name) one archive at "
                           "a time\n");
    const run_result unknown = run_list_vfs_in(dir.path, {"--foo"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err.substr(unknown.err.find('\n') + 1),
              "list_vfs: The following argument was not expected: --foo\n");
    const run_result missing = run_list_vfs_in(dir.path, {"missing.vfs"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "list_vfs: missing.vfs: cannot open the archive: cannot open \"missing.vfs\": "
                           "No such file or directory\n");
}

// The program prints only to the streams it is given: run in the test's own
// process with streams of its own, it prints what the executable prints.
TEST(ListVfs, PrintsToTheStreamsItIsGiven) {
    temp_dir dir;
    write_file(dir / "data.vfs", build_vfs(files_in_sub({"a", "b"})));
    write_file(dir / "data/sub/f1.bin", std::string("new"));
    const std::string archive = path_to_utf8(dir / "data.vfs");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{archive}, {archive + ".original"}, {"--help"}, {"--foo"}, {archive, archive}}) {
        const run_result expected = run_list_vfs_in(dir.path, args);
        std::vector<std::string> words{"list_vfs"};
        words.insert(words.end(), args.begin(), args.end());
        command_line command(words);
        std::ostringstream out, err;
        const int status = run_list_vfs(command.argc(), command.argv.data(), {&out, &err, false});
        EXPECT_EQ(status, expected.status) << testing::PrintToString(args);
        EXPECT_EQ(out.str(), expected.out) << testing::PrintToString(args);
        EXPECT_EQ(err.str(), expected.err) << testing::PrintToString(args);
    }
}

// The summary line counts in the singular where there is one.
TEST(ListVfs, TheSummaryCountsOneInTheSingular) {
    struct summary_case {
        std::vector<std::string> contents;  // one file each, in one root folder
        std::string summary;
    };
    const std::vector<summary_case> cases = {
        {{"x"}, "1 folder, 1 file, 1 stored item; 1 byte in files, 1 byte stored; 0 to be replaced"},
        {{"xy", "z"}, "1 folder, 2 files, 2 stored items; 3 bytes in files, 3 bytes stored; 0 to be replaced"},
        {{""}, "1 folder, 1 file, 1 stored item; 0 bytes in files, 0 bytes stored; 0 to be replaced"},
    };
    for (const summary_case& c : cases) {
        test_archive a;
        a.folders = {{.name = ""}};
        for (size_t k = 0; k < c.contents.size(); ++k)
            a.files.push_back({.name = "f" + std::to_string(k), .folder_id = 0, .data = c.contents[k]});
        temp_dir dir;
        write_file(dir / "data.vfs", build_vfs(a));
        const run_result r = run_list_vfs_in(dir.path, {"data.vfs"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_of(r.out).back(), c.summary);
    }
}
