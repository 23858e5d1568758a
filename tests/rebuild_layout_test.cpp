// The rebuild's layout: the new data block (groups by offset and size, one
// copy each, padding to 16), the chunk tables and the dictionary carried
// over, and where replacement files go in it.
#include "vfs_rebuild.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "vfs_builder.h"

using namespace vfs;
using namespace vfs_test;

namespace {

struct rebuild_result {
    std::string image;
    std::string out;  // what the rebuild reported, as the tool prints it
    std::string err;
    parsed_vfs read_back;              // the image read back
    std::vector<file_record> records;  // its records (their names and tables are read_back's)
};

rebuild_result rebuild(const std::vector<std::byte>& backup, const std::string& vfs_filename) {
    rebuild_result r;
    const rebuild_output done = rebuild_in_memory(backup, vfs_filename);
    EXPECT_EQ(done.error, "") << vfs_filename;
    r.image = done.image;
    r.out = done.out;
    r.err = done.err;
    r.read_back = parse_vfs_file_with_folders(memory_input_file(to_bytes(r.image)));
    r.records = r.read_back.files;
    return r;
}

// The data block of an image: from the end of the header to the chunk tables.
std::string data_block(const std::string& image) {
    const std::vector<std::byte> bytes = to_bytes(image);
    const header_fields h = read_header_fields(memory_input_file(bytes));
    const uint64_t start = round_up_align(header_fields_size(h.num_folders, h.num_files));
    return image.substr(start, h.chunk_table_offset - start);
}

}  // namespace

TEST(StoredChunkTable, NegatedChunkLengthsOf128KiB) {
    struct size_case {
        uint64_t n;
        std::vector<int32_t> table;
    };
    const int32_t c = stored_chunk_size;
    const std::vector<size_case> cases = {
        {0, {}},
        {1, {-1}},
        {131071, {-131071}},
        {131072, {-c}},
        {131073, {-c, -1}},
        {262144, {-c, -c}},
        {262149, {-c, -c, -5}},
    };
    for (const size_case& sc : cases) EXPECT_EQ(stored_chunk_table(sc.n), sc.table) << sc.n;
}

TEST(StoredDataInside, UpToTheLastByteOfTheFile) {
    struct range_case {
        uint64_t file_block_offset;
        uint64_t offset;
        uint64_t cmp_size;
        bool inside;  // in a file of 100 bytes
    };
    const std::vector<range_case> cases = {
        {80, 10, 10, true},   // ends exactly at the end
        {80, 11, 10, false},  // one byte past it
        {0, 0, 100, true},
        {0, 0, 101, false},
        {96, 4, 0, true},  // empty, at the end
        {96, 5, 0, false},
        {1, 0, UINT64_MAX, false},        // would wrap around
        {16, UINT64_MAX - 10, 0, false},  // its place wraps around
    };
    for (const range_case& c : cases) {
        parsed_vfs p;
        p.file_block_offset = c.file_block_offset;
        file_record r;
        r.offset = c.offset;
        r.cmp_size = c.cmp_size;
        EXPECT_EQ(stored_data_inside(p, r, 100), c.inside)
            << c.file_block_offset << " + " << c.offset << " + " << c.cmp_size;
    }
}

TEST(Rebuild, StoredDataEndingAtTheEndOfTheBackupIsCopied) {
    // The format puts no region after another: a record's stored data may
    // be the backup's last bytes (here the end of its name dictionary).
    test_archive backup = files_in_root({"a"});
    backup.files.push_back({.name = "last", .offset = 0, .cmp_size = 6});
    const uint64_t file_block_offset = layout_of(backup).file_block_offset;
    const uint64_t size = build_vfs(backup).size();
    backup.files[1].offset = size - file_block_offset - 6;
    const std::vector<std::byte> bytes = build_vfs(backup);
    ASSERT_EQ(bytes.size(), size);
    const rebuild_result r = rebuild(bytes, "data.vfs");
    ASSERT_EQ(r.records.size(), 2u);
    const std::string image_data = r.image.substr(r.records[1].true_offset(r.read_back), 6);
    EXPECT_EQ(image_data, to_string(bytes).substr(size - 6));
}

// Four records given as (offset, unc_size, cmp_size): P (0, 100, 40),
// Q (48, 10, 10), R (0, 100, 40), S (0, 200, 30). Every record is kept.
TEST(Rebuild, LaysOutGroupsByOffsetThenSize) {
    temp_dir dir;
    const std::string p_data = byte_pattern(40, 'p');
    test_archive backup;
    backup.header_size = 99;
    backup.version = 7;
    backup.folders = {{.name = "", .crc = 0xC0FFEE, .first_child = 3, .num_children = 1, .unk0 = 8, .num_files = 4}};
    backup.files = {
        {.name = "P", .data = p_data, .offset = 0, .unc_size = 100, .crc = 11, .flags = 1},
        {.name = "Q", .data = byte_pattern(10, 'q'), .offset = 48, .unc_size = 10, .crc = 22},
        {.name = "R", .data = p_data, .offset = 0, .unc_size = 100, .crc = 33, .flags = -1},
        {.name = "S", .data = p_data.substr(0, 30), .offset = 0, .unc_size = 200, .chunk_table = {{7, -3, 0}}},
    };
    backup.gap_before_chunk_tables = "unreferenced bytes";
    backup.gap_before_dictionary = "more junk";
    backup.trailing = std::string("after the names\0\1", 17);

    const rebuild_result r = rebuild(build_vfs(backup), (dir / "data.vfs").string());
    EXPECT_EQ(r.out, lines_for((dir / "data.vfs").string()));

    // The same archive as a writer lays it out: new offsets, header 16/1,
    // no gaps, the dictionary with its trailing bytes.
    test_archive expected = backup;
    expected.header_size = 16;
    expected.version = 1;
    expected.gap_before_chunk_tables.clear();
    expected.gap_before_dictionary.clear();
    expected.files[0].offset = 0;
    expected.files[1].offset = 80;
    expected.files[2].offset = 0;
    expected.files[3].offset = 48;
    EXPECT_EQ(r.image, to_string(build_vfs(expected)));
    EXPECT_EQ(data_block(r.image), p_data + std::string(8, '\0') + p_data.substr(0, 30) + std::string(2, '\0') +
                                       byte_pattern(10, 'q') + std::string(6, '\0'));
}

TEST(Rebuild, EmptyArchives) {
    temp_dir dir;
    const std::string name = (dir / "e.vfs").string();
    const rebuild_result none = rebuild(build_vfs(test_archive{}), name);
    EXPECT_EQ(none.out, lines_for(name));
    ASSERT_EQ(none.image.size(), 48u + 4 + 8);
    const auto* p = reinterpret_cast<const std::byte*>(none.image.data());
    EXPECT_EQ(load_u64(p + 20), 48u);  // chunk_table_offset
    EXPECT_EQ(load_u64(p + 28), 52u);  // dictionary_offset
    EXPECT_EQ(load_u32(p + 48), 0u);

    test_archive one_folder;
    one_folder.folders = {{.name = "root"}};
    const rebuild_result r = rebuild(build_vfs(one_folder), name);
    EXPECT_EQ(load_u64(reinterpret_cast<const std::byte*>(r.image.data()) + 48), 64u);
}

TEST(Rebuild, SharedAndEmptyStoredData) {
    temp_dir dir;
    const std::string a = byte_pattern(32, 'a');
    test_archive backup;
    backup.folders = {{.name = ""}};
    backup.files = {
        // (0, 32): two records with different cmp_size share one copy of
        // the first one's 32 bytes, which need no padding.
        {.name = "a1", .data = a, .offset = 0, .unc_size = 32},
        {.name = "a2", .data = a.substr(0, 5), .offset = 0, .unc_size = 32},
        // (0, 64): the same offset with another size gets a copy of its own.
        {.name = "b", .data = a.substr(0, 20), .offset = 0, .unc_size = 64},
        // (32, 1): stored data of length 0 appends nothing.
        {.name = "empty", .offset = 32, .cmp_size = 0, .unc_size = 1, .chunk_table = {{}}},
        {.name = "c", .data = "c", .offset = 48},
    };
    const rebuild_result r = rebuild(build_vfs(backup), (dir / "x.vfs").string());
    ASSERT_EQ(r.records.size(), 5u);
    EXPECT_EQ(r.records[0].offset, 0u);
    EXPECT_EQ(r.records[1].offset, 0u);
    EXPECT_EQ(r.records[1].cmp_size, 5u);
    EXPECT_EQ(r.records[2].offset, 32u);
    EXPECT_EQ(r.records[3].offset, 64u);
    EXPECT_EQ(r.records[4].offset, 64u);
    EXPECT_EQ(data_block(r.image), a + a.substr(0, 20) + std::string(12, '\0') + "c" + std::string(15, '\0'));
}

TEST(Rebuild, ChunkTablesFollowFileIdOrder) {
    temp_dir dir;
    test_archive backup;
    backup.folders = {{.name = ""}};
    backup.files = {{.name = "two", .data = "22", .file_id = 2, .chunk_table = {{-2}}},
                    {.name = "zero", .data = "0", .file_id = 0, .chunk_table = {{5, 6}}},
                    {.name = "one", .data = "111", .file_id = 1, .chunk_table = {{-3}}}};
    const rebuild_result r = rebuild(build_vfs(backup), (dir / "x.vfs").string());
    EXPECT_EQ(r.records[0].filename(r.read_back), "two");
    EXPECT_EQ(entries(r.records[0].chunk_table(r.read_back)), (std::vector<int32_t>{-2}));
    EXPECT_EQ(entries(r.records[1].chunk_table(r.read_back)), (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(r.image, to_string(build_vfs(backup)));
}

// The rebuild uses up the records it was given: they end up as the new
// archive holds them, each at its new offset.
TEST(Rebuild, TheRecordsTakeTheirNewPlaces) {
    test_archive backup;
    backup.folders = {{.name = ""}};
    backup.files = {{.name = "late", .data = "later", .offset = 48},
                    {.name = "early", .data = "first piece", .offset = 3},
                    {.name = "shared", .data = "later", .offset = 48}};
    const std::vector<std::byte> bytes = build_vfs(backup);
    const vfs::rebuild_request request = vfs::request_for("x.vfs");
    vfs::backup_archive source = vfs::read_source(vfs::memory_input_file(bytes), request);
    std::vector<std::byte> image;
    vfs::output_file out = vfs::memory_output_file(image);
    vfs::rebuild_vfs(source, request, out);
    const vfs::parsed_vfs written = vfs::parse_vfs_file_with_folders(vfs::memory_input_file(image));
    ASSERT_EQ(source.records.files.size(), written.files.size());
    for (size_t k = 0; k < written.files.size(); ++k)
        EXPECT_EQ(source.records.files[k].offset, written.files[k].offset) << k;
    EXPECT_EQ(written.files[1].offset, 0u);
    EXPECT_EQ(written.files[0].offset, 16u);
}

// The chunk-table block is written in parts of about a megabyte: a table
// longer than a part, and tables on both sides of a part's end, come out
// whole and in file_id order, whether the records stand in that order or not.
TEST(Rebuild, ChunkTablesLongerThanAWrittenPart) {
    temp_dir dir;
    std::vector<int32_t> long_table(300000);
    for (size_t k = 0; k < long_table.size(); ++k) long_table[k] = static_cast<int32_t>(k) - 7;
    for (const bool in_id_order : {true, false}) {
        test_archive backup;
        backup.folders = {{.name = ""}};
        for (int32_t k = 0; k < 40000; ++k)
            backup.files.push_back({.name = "f" + std::to_string(k),
                                    .data = std::string(1, 'a'),
                                    .file_id = in_id_order ? k : 39999 - k,
                                    .chunk_table = std::vector<int32_t>(size_t(k % 5), k)});
        backup.files[20000].chunk_table = long_table;
        const rebuild_result r = rebuild(build_vfs(backup), (dir / "x.vfs").string());
        EXPECT_EQ(entries(r.records[20000].chunk_table(r.read_back)), long_table) << in_id_order;
        EXPECT_TRUE(r.image == to_string(build_vfs(backup))) << in_id_order;
    }
}

TEST(Rebuild, BytesBetweenPiecesInTheBackupNeverReachTheNewArchive) {
    // Kept data goes out in runs that span several pieces where the backup
    // holds, between them, the zero bytes that the new archive needs there.
    // Here each stored piece is followed in the backup by bytes that no
    // record counts (cmp_size stops short of them), at exactly the places
    // where the new archive has its padding: either zero bytes, which a run
    // may copy, or other bytes, which it must not. Small pieces, pieces
    // around the window size and larger ones take the different ways the
    // gaps are looked at; every way of copying must give the same archive.
    temp_dir dir;
    for (const size_t piece : {size_t(10), size_t(4090), size_t(65530), size_t(70001)}) {
        for (const char gap_byte : {'\0', '\xff'}) {
            test_archive backup, expected;
            backup.folders = expected.folders = {{.name = ""}};
            for (unsigned k = 0; k < 4; ++k) {
                const std::string data = byte_pattern(piece + k, static_cast<char>('a' + k));
                const size_t pad = round_up_align(data.size()) - data.size();
                backup.files.push_back({.name = "f" + std::to_string(k),
                                        .data = data + std::string(pad, gap_byte),
                                        .cmp_size = data.size()});
                expected.files.push_back({.name = "f" + std::to_string(k), .data = data});
            }
            const std::string context = std::to_string(piece) + " bytes, gap byte " + std::to_string(int(gap_byte));
            const std::vector<std::byte> backup_bytes = build_vfs(backup);
            EXPECT_TRUE(rebuild(backup_bytes, (dir / "m.vfs").string()).image == canonical(expected)) << context;

            write_file(dir / "x.vfs.original", backup_bytes);
            const rebuild_request request = request_for((dir / "x.vfs").string());
            for (const bool kernel : {true, false}) {
                backup_archive source = read_source(request);
                output_file out = create_output_file(dir / "x.vfs", {.io_chunk = 4093, .kernel_copy = kernel});
                rebuild_vfs(source, request, out);
                commit_output_file(out, dir / "x.vfs.original");
                EXPECT_TRUE(read_file(dir / "x.vfs") == canonical(expected)) << context << ", kernel copy " << kernel;
            }
        }
    }
}

// Replacement files, looked up in the folder named after the archive.
class Replacement : public testing::Test {
protected:
    temp_dir dir;
    std::string archive = (dir / "data.vfs").string();

    void put(const std::string& inner, const std::string& content) { write_file(dir / ("data" + inner), content); }
};

TEST_F(Replacement, KeptCopyFirstThenEachReplacedRecord) {
    test_archive backup;
    backup.folders = {{.name = ""}, {.name = "sub", .parent_id = 0}};
    const std::string a_data = byte_pattern(40, 'A');
    backup.files = {{.name = "B", .folder_id = 1, .data = a_data, .unc_size = 100, .crc = 5, .flags = 9},
                    {.name = "A", .folder_id = 1, .data = a_data, .offset = 0, .unc_size = 100}};
    put("/sub/B", byte_pattern(20, 'b'));
    const rebuild_result r = rebuild(build_vfs(backup), archive);
    EXPECT_EQ(r.out, lines_for(archive, "Replacing /sub/B\n"));
    const file_record& b = r.records[0];
    EXPECT_EQ(r.records[1].offset, 0u);
    EXPECT_EQ(b.offset, 48u);
    EXPECT_EQ(b.cmp_size, 20u);
    EXPECT_EQ(b.unc_size, 20u);
    EXPECT_EQ(entries(b.chunk_table(r.read_back)), (std::vector<int32_t>{-20}));
    EXPECT_EQ(b.crc, 5u);
    EXPECT_EQ(b.flags, 9);
    EXPECT_EQ(b.file_id, 0);
    EXPECT_EQ(b.folder_id, 1);
    EXPECT_EQ(data_block(r.image), a_data + std::string(8, '\0') + byte_pattern(20, 'b') + std::string(12, '\0'));
}

TEST_F(Replacement, WholeGroupsAndRepeatedPaths) {
    test_archive backup;
    backup.folders = {{.name = ""}};
    const std::string shared = byte_pattern(16, 's');
    backup.files = {
        {.name = "same", .data = shared, .offset = 0},
        {.name = "same", .data = shared, .offset = 0, .file_id = 1},  // same path, same group
        {.name = "kept", .data = "k", .offset = 16},
        {.name = "empty", .data = "e", .offset = 32},
    };
    backup.filenames = std::vector<std::string>{"same", "same", "kept", "empty"};
    const std::string big = byte_pattern(131072 + 3, 'x');
    put("/same", big);
    put("/empty", "");
    const rebuild_result r = rebuild(build_vfs(backup), archive);
    EXPECT_EQ(r.out, lines_for(archive, "Replacing /same\nReplacing /same\nReplacing /empty\n"));
    const uint64_t big_padded = round_up_align(big.size());
    EXPECT_EQ(r.records[0].offset, 0u);  // no byte of the group's old data is copied
    EXPECT_EQ(r.records[1].offset, big_padded);
    EXPECT_EQ(entries(r.records[1].chunk_table(r.read_back)), (std::vector<int32_t>{-131072, -3}));
    EXPECT_EQ(r.records[2].offset, 2 * big_padded);
    EXPECT_EQ(r.records[3].offset, 2 * big_padded + 16);  // empty: nothing appended
    EXPECT_EQ(r.records[3].cmp_size, 0u);
    EXPECT_TRUE(r.records[3].chunk_table(r.read_back).empty());
    const std::string pad(big_padded - big.size(), '\0');
    EXPECT_EQ(data_block(r.image), big + pad + big + pad + "k" + std::string(15, '\0'));
}

TEST_F(Replacement, NewPlaceNeverMovesARecordIntoALaterGroup) {
    // After the 32-byte kept copy, the replacement of "r" lands at offset
    // 32 with unc_size 1, which is exactly the stored (offset, unc_size)
    // of "later": it is still placed once, from its own data.
    test_archive backup;
    backup.folders = {{.name = ""}};
    backup.files = {{.name = "k", .data = byte_pattern(32, 'k'), .offset = 0, .unc_size = 7},
                    {.name = "r", .data = byte_pattern(32, 'k'), .offset = 0, .unc_size = 7},
                    {.name = "later", .data = "L", .offset = 32, .unc_size = 1}};
    put("/r", "R");
    const rebuild_result r = rebuild(build_vfs(backup), archive);
    EXPECT_EQ(r.records[1].offset, 32u);
    EXPECT_EQ(r.records[2].offset, 48u);
    EXPECT_EQ(data_block(r.image), byte_pattern(32, 'k') + "R" + std::string(15, '\0') + "L" + std::string(15, '\0'));
}

// The replacement files' lengths are learned folder by folder: records
// whose folders come in another order than their list order, and names
// that reach into a folder below their own, each get their own file's.
TEST_F(Replacement, EachRecordGetsItsOwnFilesLengthWhateverItsFolder) {
    test_archive backup;
    backup.folders = {{.name = ""}, {.name = "a", .parent_id = 0}, {.name = "b", .parent_id = 0}};
    backup.files = {{.name = "x", .folder_id = 2, .data = "1"},
                    {.name = "y", .folder_id = 1, .data = "2"},
                    {.name = "z", .folder_id = 2, .data = "3"},
                    {.name = "in/w", .folder_id = 1, .data = "4"},
                    {.name = "v", .folder_id = 0, .data = "5"}};
    const std::vector<std::pair<std::string, size_t>> files = {
        {"/b/x", 3}, {"/a/y", 70}, {"/b/z", 17}, {"/a/in/w", 5}, {"/v", 33}};
    std::string expected_block, expected_out;
    for (const auto& [inner, length] : files) {
        const std::string content = byte_pattern(length, inner[1]);
        put(inner, content);
        expected_block += content + std::string(round_up_align(length) - length, '\0');
        expected_out += "Replacing " + inner + "\n";
    }
    const rebuild_result r = rebuild(build_vfs(backup), archive);
    EXPECT_EQ(r.out, lines_for(archive, expected_out));
    ASSERT_EQ(r.records.size(), files.size());
    for (size_t k = 0; k < files.size(); ++k) EXPECT_EQ(r.records[k].cmp_size, files[k].second) << files[k].first;
    EXPECT_EQ(data_block(r.image), expected_block);
}

// A small replacement file is read straight into the writer's buffer: when
// another program changes its length after it was opened, that way stops
// the run with the very words of a copy of its own.
TEST(ChangedReplacement, ReadIntoTheBufferOrCopiedIsRefusedAlike) {
    struct change_case {
        const char* what;
        uint64_t now;  // the file's length once it was opened at 3000 bytes
        std::string message;
    };
    const std::string path = "data/sub/f0.bin";
    const std::vector<change_case> cases = {
        {"unchanged", 3000, ""},
        {"cut short", 1000,
         "cannot read the replacement file: \"data/sub/f0.bin\": the file ended at byte 1000 while reading 3000 "
         "bytes at byte 0"},
        {"emptied", 0,
         "cannot read the replacement file: \"data/sub/f0.bin\": the file ended at byte 0 while reading 3000 bytes "
         "at byte 0"},
        {"grown", 3001,
         "cannot read the replacement file: \"data/sub/f0.bin\": the file grew past its 3000 bytes while it was "
         "read"},
    };
    for (const change_case& c : cases) {
        temp_dir dir;
        write_file(dir / "r.bin", byte_pattern(3000, 7));
        const input_file in = open_input_file(dir / "r.bin");
        std::filesystem::resize_file(dir / "r.bin", c.now);
        std::vector<std::byte> room(3000);
        std::vector<std::byte> copy;
        output_file out = memory_output_file(copy);
        std::string read_error, copy_error;
        try {
            read_replacement_file(in, path, room);
        } catch (const std::exception& e) {
            read_error = e.what();
        }
        try {
            (void)store_replacement_file(in, path, out, 0);
        } catch (const std::exception& e) {
            copy_error = e.what();
        }
        EXPECT_EQ(read_error, c.message) << c.what;
        EXPECT_EQ(copy_error, c.message) << c.what;
        if (c.message.empty()) {
            EXPECT_EQ(to_string(room), byte_pattern(3000, 7));
            EXPECT_EQ(room, copy);
        }
    }
}
