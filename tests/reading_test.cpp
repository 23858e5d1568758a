// Reading archives: the header, the records, the folder paths, the chunk
// tables and their bound, the names. The malformed archives the reader
// refuses, with their messages, are in malformed_archives.cpp.
#include "vfs_format.h"

#include <filesystem>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "test_support.h"
#include "vfs_builder.h"

using namespace vfs;
using namespace vfs_test;

namespace {

parsed_vfs parse_bytes(const std::vector<std::byte>& bytes) {
    const input_file f = memory_input_file(bytes);
    return parse_vfs_file_with_folders(f);
}

parsed_vfs parse(const test_archive& a) { return parse_bytes(build_vfs(a)); }

// Message of the vfs_error that parsing throws, or "" when it succeeds.
std::string parse_error(const std::vector<std::byte>& bytes) {
    try {
        parse_bytes(bytes);
    } catch (const vfs_error& e) {
        return e.what();
    }
    return "";
}

// u32 values as little-endian bytes.
std::string u32_text(const std::vector<uint32_t>& values) {
    std::vector<std::byte> bytes(4 * values.size());
    for (size_t k = 0; k < values.size(); ++k) store_u32(bytes.data() + 4 * k, values[k]);
    return to_string(bytes);
}

test_archive two_level_archive() {
    test_archive a;
    a.folders = {{.name = ""}, {.name = "sub", .parent_id = 0}};
    a.files = {{.name = "x.bin", .folder_id = 0, .data = "hello"},
               {.name = "y.bin", .folder_id = 1, .data = std::string(20, 'y')}};
    return a;
}

}  // namespace

TEST(RoundUpAlign, RoundsToNextMultiple) {
    EXPECT_EQ(round_up_align(37), 48u);
    EXPECT_EQ(round_up_align(48), 48u);
    EXPECT_EQ(round_up_align(0), 0u);
    EXPECT_EQ(round_up_align(5, 4), 8u);
}

TEST(Reader, ReadsRecordsNamesPathsAndTables) {
    test_archive a = two_level_archive();
    a.header_size = 77;  // neither field plays a part
    a.version = 9;
    a.alignment_byte = 0xAB;  // alignment bytes are skipped unread
    a.folders[1].crc = 0xDEADBEEF;
    a.folders[1].unk0 = -5;
    a.files[1].crc = 0x12345678;
    a.files[1].flags = 3;
    a.files[1].chunk_table = std::vector<int32_t>{-16, 7};
    a.trailing = "tail bytes";
    const parsed_vfs p = parse(a);
    ASSERT_TRUE(p.has_magic);
    ASSERT_EQ(p.folders.size(), 2u);
    ASSERT_EQ(p.files.size(), 2u);
    EXPECT_EQ(p.folders[0].path, "");
    EXPECT_EQ(p.folders[1].path, "/sub");
    EXPECT_EQ(p.folders[1].crc, 0xDEADBEEFu);
    EXPECT_EQ(p.folders[1].parent_id, 0);
    EXPECT_EQ(p.folders[1].unk0, -5);
    EXPECT_EQ(p.file_block_offset, 176u);  // fields end at 172
    const file_record& y = p.files[1];
    EXPECT_EQ(y.filename(p), "y.bin");
    EXPECT_EQ(y.location(p), "/sub");
    EXPECT_EQ(y.crc, 0x12345678u);
    EXPECT_EQ(y.flags, 3);
    EXPECT_EQ(y.cmp_size, 20u);
    EXPECT_EQ(y.offset, 16u);
    EXPECT_EQ(y.true_offset(p), 176u + 16u);
    EXPECT_EQ(entries(y.chunk_table(p)), (std::vector<int32_t>{-16, 7}));
    EXPECT_EQ(p.files[0].location(p), "");
    EXPECT_EQ(p.files[0].true_offset(p), 176u);
}

TEST(Reader, FileBlockOffsetFollowsTheCounts) {
    struct layout_case {
        size_t folders, files;
        uint64_t file_block_offset;
    };
    for (const layout_case c : {layout_case{0, 0, 48}, {1, 1, 112}, {1, 2, 144}}) {
        test_archive a;
        for (size_t k = 0; k < c.folders; ++k) a.folders.push_back({.name = "f"});
        for (size_t k = 0; k < c.files; ++k) a.files.push_back({.name = "n" + std::to_string(k), .data = "d"});
        const parsed_vfs p = parse(a);
        EXPECT_EQ(p.file_block_offset, c.file_block_offset) << c.folders << " folders, " << c.files << " files";
        EXPECT_EQ(layout_of(a).file_block_offset, c.file_block_offset);
    }
}

// Files that read as no records: no "VFS3" mark (nothing read, has_magic
// false), and an archive without folders or files (the mark and nothing
// else).
TEST(Reader, FilesWithoutRecords) {
    struct empty_case {
        std::string bytes;
        bool has_magic;
    };
    const std::vector<empty_case> cases = {
        {"", false},
        {"VF", false},
        {"VFS", false},
        {std::string("VFS2\1\0\0\0", 8), false},
        {"vfs3 and more", false},
        {"VFS4", false},
        {to_string(build_vfs(test_archive{})), true},
    };
    for (const empty_case& c : cases) {
        const parsed_vfs p = parse_bytes(to_bytes(c.bytes));
        EXPECT_EQ(p.has_magic, c.has_magic) << c.bytes;
        EXPECT_TRUE(p.files.empty()) << c.bytes;
        EXPECT_TRUE(p.folders.empty()) << c.bytes;
    }
}

TEST(Reader, NamedAndEmptyRootsGivePaths) {
    test_archive a;
    a.folders = {{.name = ""},
                 {.name = "a", .parent_id = 0},
                 {.name = "b", .parent_id = 1},
                 {.name = "assets"},
                 {.name = "maps", .parent_id = 3}};
    const parsed_vfs p = parse(a);
    std::vector<std::string> paths;
    for (const auto& f : p.folders) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"", "/a", "/a/b", "assets", "assets/maps"}));
}

TEST(Reader, ChunkTableBoundCountsFromTheBlockStart) {
    // Tables of 2, 1 and 0 entries take 12 + 8 + 4 = 24 bytes. As the
    // writer stores it (24) the bound lies where the last, empty table
    // begins; that table is read all the same.
    auto three_files = [](std::vector<std::vector<int32_t>> tables, uint32_t chunk_table_size) {
        test_archive a;
        a.folders = {{.name = ""}};
        for (int k = 0; k < 3; ++k) a.files.push_back({.name = "f" + std::to_string(k)});
        a.chunk_tables = std::move(tables);
        a.chunk_table_size = chunk_table_size;
        return build_vfs(a);
    };
    const std::vector<std::vector<int32_t>> tables_210 = {{-1, -2}, {-3}, {}};
    for (const uint32_t size : {24u, 28u}) {
        const parsed_vfs all = parse_bytes(three_files(tables_210, size));
        EXPECT_EQ(entries(all.files[0].chunk_table(all)), (std::vector<int32_t>{-1, -2})) << size;
        EXPECT_EQ(entries(all.files[1].chunk_table(all)), (std::vector<int32_t>{-3})) << size;
        EXPECT_TRUE(all.files[2].chunk_table(all).empty()) << size;
    }
    // A bound one table short of a last table that is not empty.
    EXPECT_EQ(parse_error(three_files({{-1, -2}, {-3}, {-4}}, 24)),
              "file record 2 has file_id 2, but only 2 chunk tables were read");

    const parsed_vfs middle_empty = parse_bytes(three_files({{-1, -2}, {}, {-3}}, 24));
    EXPECT_TRUE(middle_empty.files[1].chunk_table(middle_empty).empty());
    EXPECT_EQ(entries(middle_empty.files[2].chunk_table(middle_empty)), (std::vector<int32_t>{-3}));

    // One record with an empty table, as the writer stores it: size 4, the
    // bound right at the table's size field.
    test_archive one;
    one.folders = {{.name = ""}};
    one.files = {{.name = "e"}};
    one.chunk_tables = std::vector<std::vector<int32_t>>{{}};
    one.chunk_table_size = 4;
    const parsed_vfs single = parse(one);
    ASSERT_EQ(single.files.size(), 1u);
    EXPECT_TRUE(single.files[0].chunk_table(single).empty());
}

TEST(Reader, AnEmptyTableAtTheBoundCountsOnlyWhenOneIsMissing) {
    // A chunk-table block on its own: chunk_table_size, then the given u32
    // values (table sizes and entries) and tail, read for num_files records.
    struct block_case {
        const char* what;
        uint32_t chunk_table_size;
        std::vector<uint32_t> words;
        size_t num_files;
        std::vector<size_t> table_lengths;  // entries per table read
        std::string tail = {};              // bytes after the words
    };
    const std::vector<block_case> cases = {
        // Table 0 (2 entries) takes 12 bytes, an empty table 4: a writer
        // stores 16 for the two, and the bound is where the empty one begins.
        {"bound at a 0 with a table missing: counted", 16, {8, 1, 2, 0}, 2, {2, 0}},
        {"one record, size 4, its table empty: counted", 4, {0}, 1, {0}},
        {"two tables missing: only one counted", 16, {8, 1, 2, 0, 0}, 3, {2, 0}},
        {"bound at a table that is not empty: not counted", 16, {8, 1, 2, 4, 7}, 2, {2}},
        {"enough tables already: not counted", 16, {8, 1, 2, 0}, 1, {2}},
        {"bound at the end of the file: not counted", 16, {8, 1, 2}, 2, {2}},
        {"bound 2 bytes before the end: not counted", 16, {8, 1, 2}, 2, {2}, std::string(2, '\0')},
        {"reading ended past the bound: not counted", 12, {8, 1, 2, 0}, 2, {2}},
        {"bound before the first table: nothing read", 0, {0}, 1, {}},
    };
    for (const block_case& c : cases) {
        std::vector<uint32_t> words = {c.chunk_table_size};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const std::vector<std::byte> bytes = to_bytes(u32_text(words) + c.tail);
        const input_file f = memory_input_file(bytes);
        archive_cursor cursor(f);
        std::vector<size_t> lengths;
        const chunk_tables tables = read_chunk_tables(cursor, 0, c.num_files, c.num_files);
        for (size_t k = 0; k + 1 < tables.starts.size(); ++k)
            lengths.push_back(tables.starts[k + 1] - tables.starts[k]);
        EXPECT_EQ(tables.count, lengths.size()) << c.what;
        EXPECT_EQ(lengths, c.table_lengths) << c.what;
    }

    // The archive whose chunk-table block is its last region, its bound at
    // the end of the file and a table missing, keeps the reader's error.
    test_archive a;
    a.folders = {{.name = ""}};
    a.files = {{.name = "x", .data = "x"}, {.name = "e"}};
    a.chunk_table_offset = build_vfs(a).size();
    // The tables' length as a writer stores it, 8 + 4, for table 0 and an
    // empty table 1 whose size field is not there.
    a.trailing = u32_text({12, 4, uint32_t(-1)});
    EXPECT_EQ(parse_error(build_vfs(a)), "file record 1 has file_id 1, but only 1 chunk tables were read");
}

TEST(Reader, SurplusNamesAndTablesAreReadAndUnused) {
    test_archive a = two_level_archive();
    a.filenames = std::vector<std::string>{"x.bin", "y.bin", "spare"};
    a.dirnames = std::vector<std::string>{"", "sub", "spare dir"};
    a.chunk_tables = std::vector<std::vector<int32_t>>{{-5}, {-20}, {-1, -1}};
    const parsed_vfs p = parse(a);
    ASSERT_EQ(p.files.size(), 2u);
    // Names that no record uses are checked, not kept.
    EXPECT_EQ(std::string(p.names.begin(), p.names.end()), "x.biny.bin");
}

TEST(Reader, NamesOfFileIdsAboveTheRecordCountAreKept) {
    test_archive a = two_level_archive();
    a.files[1].file_id = 4;
    a.filenames = std::vector<std::string>{"x.bin", "one", "two", "three", "y.bin", "five"};
    a.chunk_tables = std::vector<std::vector<int32_t>>{{-5}, {}, {}, {}, {-20}, {}};
    const parsed_vfs p = parse(a);
    ASSERT_EQ(p.files.size(), 2u);
    EXPECT_EQ(p.files[0].filename(p), "x.bin");
    EXPECT_EQ(p.files[1].filename(p), "y.bin");
    EXPECT_EQ(entries(p.files[1].chunk_table(p)), std::vector<int32_t>{-20});
    // Names up to the record count are kept by position, above it only used ones.
    EXPECT_EQ(std::string(p.names.begin(), p.names.end()), "x.binoney.bin");
}

#ifndef _WIN32
// A name count of 2^32 - 1 over a sparse stretch of zero bytes (a file that
// takes a few KiB of disk holds hundreds of millions of empty names) must
// not make the reader take memory for every name: it reads them all, keeps
// none, and ends in the truncation error. The reader runs in a child whose
// address space is limited to far less than one entry per name would take.
TEST(Reader, HugeNameCountsOverZeroBytesTakeNoMemoryPerName) {
    if (sanitized_build) GTEST_SKIP() << "the sanitizers' runtime reserves more address space than the limit";
    constexpr uint64_t sparse_zeros = uint64_t(128) << 20;  // 32 Mi empty names
    constexpr rlim_t address_space = rlim_t(384) << 20;
    for (const bool folder_names : {false, true}) {
        test_archive a = two_level_archive();
        std::vector<std::byte> bytes = build_vfs(a);
        std::vector<std::byte> dictionary;
        const auto put_u32 = [&](uint32_t v) {
            dictionary.resize(dictionary.size() + 4);
            store_u32(dictionary.data() + dictionary.size() - 4, v);
        };
        const auto put_name = [&](const std::string& n) {
            put_u32(static_cast<uint32_t>(n.size()));
            for (const char ch : n) dictionary.push_back(static_cast<std::byte>(ch));
        };
        if (folder_names) {
            put_u32(2);
            put_name("x.bin");
            put_name("y.bin");
        }
        put_u32(0xFFFFFFFF);
        put_name(folder_names ? "" : "x.bin");
        bytes.resize(static_cast<size_t>(layout_of(a).dictionary_offset));
        bytes.insert(bytes.end(), dictionary.begin(), dictionary.end());
        temp_dir dir;
        write_file(dir / "huge.vfs", bytes);
        std::filesystem::resize_file(dir / "huge.vfs", bytes.size() + sparse_zeros);

        const run_result r = run_in_child([&] {
            const rlimit limit{address_space, address_space};
            ::setrlimit(RLIMIT_AS, &limit);
            int status = 3;
            try {
                parse_vfs_file_with_folders(open_input_file(dir / "huge.vfs"));
            } catch (const vfs_error& e) {
                status = std::string(e.what()).find("truncated archive") != std::string::npos ? 0 : 4;
            } catch (const std::bad_alloc&) {
                status = 5;
            } catch (...) {}
            return status;
        });
        EXPECT_EQ(r.status, 0) << (folder_names ? "folder names" : "file names")
                               << ": 4 another error, 5 out of memory, 3 no error; signal " << r.signal;
    }
}

// A record count that a damaged header makes far too large, over a sparse
// stretch of zeros (100 million records in a file that takes a few KiB of
// disk), stops at the first record that cannot be one, before memory is
// taken for the others: the reader runs in a child whose address space is
// limited to far less than the records would take.
TEST(Reader, RecordCountsOverZeroBytesStopBeforeTheirMemory) {
    if (sanitized_build) GTEST_SKIP() << "the sanitizers' runtime reserves more address space than the limit";
    constexpr uint32_t count = 100'000'000;
    constexpr rlim_t address_space = rlim_t(384) << 20;
    struct case_ {
        const char* what;
        std::vector<folder_record> folders;  // before the zeros; none: the zeros are the folder records
        std::vector<file_record> files;      // the file records before the zeros
        std::string message;
    };
    const folder_record root{.parent_id = -1};
    const std::vector<case_> cases = {
        {"zero folder records", {}, {}, "the parent_id links from folder record 0 never reach a root"},
        {"zero file records", {root}, {}, "file record 1 has file_id 0, which an earlier file record has"},
        {"zero file records after a sound one",
         {root},
         {{.offset = 0, .file_id = 1}},
         "file record 2 has file_id 0, which an earlier file record has"},
    };
    for (const case_& c : cases) {
        std::vector<std::byte> bytes(16);
        std::memcpy(bytes.data(), vfs_magic, 4);
        store_u32(bytes.data() + 4, 16);
        store_u32(bytes.data() + 8, 1);
        store_u32(bytes.data() + 12, c.folders.empty() ? count : static_cast<uint32_t>(c.folders.size()));
        uint64_t records = folder_record_size * count;
        if (!c.folders.empty()) {
            for (const folder_record& r : c.folders) append_folder_record(bytes, r);
            bytes.resize(bytes.size() + 4);
            store_u32(bytes.data() + bytes.size() - 4, count);
            for (const file_record& r : c.files) append_file_record(bytes, r);
            records = file_record_size * (count - c.files.size());
        }
        temp_dir dir;
        write_file(dir / "zeros.vfs", bytes);
        std::filesystem::resize_file(dir / "zeros.vfs", bytes.size() + records + 4096);

        const run_result r = run_in_child([&] {
            const rlimit limit{address_space, address_space};
            ::setrlimit(RLIMIT_AS, &limit);
            int status = 3;
            try {
                parse_vfs_file_with_folders(open_input_file(dir / "zeros.vfs"));
            } catch (const vfs_error& e) {
                status = std::string(e.what()).find(c.message) == 0 ? 0 : 4;
            } catch (const std::bad_alloc&) {
                status = 5;
            } catch (...) {}
            return status;
        });
        EXPECT_EQ(r.status, 0) << c.what << ": 4 another error, 5 out of memory, 3 no error; signal " << r.signal;
    }
}

// A header that claims billions of file records, in a file that holds one:
// a file_id near the claimed count takes no memory for the ids below it,
// and the reader stops where the file ends.
TEST(Reader, ALargeFileIdUnderAHugeClaimTakesNoMemory) {
    if (sanitized_build) GTEST_SKIP() << "the sanitizers' runtime reserves more address space than the limit";
    constexpr uint32_t count = 4'000'000'000;
    std::vector<std::byte> bytes(16);
    std::memcpy(bytes.data(), vfs_magic, 4);
    store_u32(bytes.data() + 4, 16);
    store_u32(bytes.data() + 8, 1);
    store_u32(bytes.data() + 12, 1);
    append_folder_record(bytes, {.parent_id = -1});
    bytes.resize(bytes.size() + 4);
    store_u32(bytes.data() + bytes.size() - 4, count);
    append_file_record(bytes, {.file_id = static_cast<int32_t>(count - 1 - (uint32_t(1) << 31))});
    append_file_record(bytes, {.file_id = std::numeric_limits<int32_t>::max()});
    temp_dir dir;
    write_file(dir / "claim.vfs", bytes);
    const run_result r = run_in_child([&] {
        const rlimit limit{rlim_t(128) << 20, rlim_t(128) << 20};
        ::setrlimit(RLIMIT_AS, &limit);
        try {
            parse_vfs_file_with_folders(open_input_file(dir / "claim.vfs"));
        } catch (const vfs_error& e) {
            return std::string(e.what()).starts_with("truncated archive") ? 0 : 4;
        } catch (const std::bad_alloc&) {
            return 5;
        } catch (...) {}
        return 3;
    });
    EXPECT_EQ(r.status, 0) << "4 another error, 5 out of memory, 3 no error; signal " << r.signal;
}
#endif

// Cutting a valid archive anywhere inside its structure must give a clean
// error, never a crash or a wrong result.
TEST(Reader, TruncationAtEveryLengthIsAnError) {
    test_archive a = two_level_archive();
    const std::vector<std::byte> bytes = build_vfs(a);
    const region_offsets l = layout_of(a);
    for (size_t len = 4; len < bytes.size(); ++len) {
        const std::vector<std::byte> cut(bytes.begin(), bytes.begin() + static_cast<long>(len));
        // Cuts inside the data block leave every field the reader needs.
        if (len >= l.file_block_offset && len < l.chunk_table_offset) continue;
        EXPECT_NE(parse_error(cut).find("truncated archive"), std::string::npos) << "length " << len;
    }
}

TEST(Reader, DeepFolderChainResolves) {
    test_archive a;
    a.folders.push_back({.name = "r"});
    for (int k = 1; k < 3000; ++k) a.folders.push_back({.name = "d", .parent_id = k - 1});
    const parsed_vfs p = parse(a);
    EXPECT_EQ(p.folders.back().path.size(), 1 + 2 * 2999u);
}

// Records hold the places of their names and chunk tables in 32 bits; a
// place beyond that is refused with what is too large, never cut short.
TEST(Reader, PlacesInTheBuffersMustFit32Bits) {
    EXPECT_EQ(vfs::buffer_place(0, "bytes of the file names that the file records use"), 0u);
    EXPECT_EQ(vfs::buffer_place(UINT32_MAX, "bytes of the file names that the file records use"), UINT32_MAX);
    for (const uint64_t n : {uint64_t(UINT32_MAX) + 1, uint64_t(1) << 40}) {
        try {
            vfs::buffer_place(n, "bytes of the file names that the file records use");
            ADD_FAILURE() << n << " was taken";
        } catch (const vfs::vfs_error& e) {
            EXPECT_EQ(std::string(e.what()), "the bytes of the file names that the file records use come to " +
                                                 std::to_string(n) +
                                                 ", more than the 4294967295 that a file record can point into");
        }
    }
}

// What records stand for is measured against what they are made of: 1000
// records in a folder 70 levels deep stand for 70 MB of paths, each record
// its folder's path. Made of little else, they are refused; with 1000
// chunk-table entries each (4 MB that the archive holds, which the budget
// counts sixteen times), they are read.
TEST(Reader, TheMemoryBudgetCountsEachRecordsPathAndTheTablesThatAreRead) {
    const auto deep_records = [](size_t entries) {
        test_archive a;
        a.folders.push_back({.name = std::string(1000, 'd')});
        for (int k = 1; k < 70; ++k) a.folders.push_back({.name = std::string(1000, 'd'), .parent_id = k - 1});
        for (int k = 0; k < 1000; ++k)
            a.files.push_back({.name = "f", .folder_id = 69, .chunk_table = std::vector<int32_t>(entries, -1)});
        return build_vfs(a);
    };
    const std::vector<std::byte> bare = deep_records(0);
    try {
        (void)parse_vfs_file_with_folders(memory_input_file(bare));
        ADD_FAILURE() << "records standing for 70 MB of paths were read";
    } catch (const vfs_error& e) {
        EXPECT_NE(std::string(e.what()).find("bytes allowed for records and names of this size"), std::string::npos)
            << e.what();
    }
    const std::vector<std::byte> with_tables = deep_records(1000);
    EXPECT_EQ(parse_vfs_file_with_folders(memory_input_file(with_tables)).files.size(), 1000u);
}

// The reader takes the header's fields through a window of 64 KiB: a name
// and a chunk table longer than that, starting inside a window, are read
// whole all the same.
TEST(Reader, FieldsLongerThanTheWindowAreReadWhole) {
    std::vector<int32_t> long_table(30000);
    for (size_t k = 0; k < long_table.size(); ++k) long_table[k] = -static_cast<int32_t>(k);
    const std::string long_name = byte_pattern(100000, 'n') + ".bin";
    test_archive a;
    a.folders = {{.name = ""}};
    a.files = {{.name = "a", .chunk_table = long_table}, {.name = "b"}, {.name = long_name}};
    for (char& ch : a.files[2].name)
        if (static_cast<unsigned char>(ch) >= 0x80 || ch == '\0') ch = 'x';
    const parsed_vfs p = parse(a);
    ASSERT_EQ(p.files.size(), 3u);
    EXPECT_EQ(std::vector<int32_t>(p.files[0].chunk_table(p).begin(), p.files[0].chunk_table(p).end()), long_table);
    EXPECT_EQ(p.files[2].filename(p), a.files[2].name);
}
