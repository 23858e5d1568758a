// Writes VFS3 archives for tests from a plain description, with overrides
// for every field a test may want to get wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <vector>

namespace vfs_test {

struct test_folder {
    std::string name;
    int32_t parent_id = -1;
    std::optional<int32_t> folder_id;  // default: the folder's position
    uint32_t crc = 0;
    int32_t first_child = 0;
    int32_t num_children = 0;
    int32_t unk0 = 0;
    int32_t num_files = 0;
};

struct test_file {
    std::string name;
    int32_t folder_id = 0;
    std::string data;                                 // stored data, placed in the data block
    std::optional<uint64_t> offset;                   // default: next multiple of 16 in the block
    std::optional<uint64_t> cmp_size;                 // default: data.size()
    std::optional<uint64_t> unc_size;                 // default: cmp_size
    std::optional<int32_t> file_id;                   // default: the file's position
    std::optional<std::vector<int32_t>> chunk_table;  // default: {-size} or empty
    uint32_t crc = 0;
    int32_t flags = 0;
};

struct test_archive {
    std::vector<test_folder> folders;
    std::vector<test_file> files;
    uint32_t header_size = 16;
    uint32_t version = 1;
    unsigned char alignment_byte = 0;
    std::optional<uint32_t> chunk_table_size;  // default: length of the tables alone
    // Chunk tables in block order; default: each file's table by file_id.
    std::optional<std::vector<std::vector<int32_t>>> chunk_tables;
    std::optional<std::vector<std::string>> filenames;  // default: by file_id
    std::optional<std::vector<std::string>> dirnames;   // default: by folder_id
    std::string gap_before_chunk_tables;                // bytes between data block and chunk tables
    std::string gap_before_dictionary;                  // bytes between chunk tables and dictionary
    std::string trailing;                               // bytes after the names
    std::optional<uint64_t> chunk_table_offset;         // override the stored value
    std::optional<uint64_t> dictionary_offset;          // override the stored value
};

std::vector<std::byte> build_vfs(const test_archive& a);

// A root folder "" with a folder "sub"; file k is "f<k>.bin" in "sub" and
// holds contents[k].
test_archive files_in_sub(const std::vector<std::string>& contents);

// A root folder "" holding one file per name, each with "stored <name>".
test_archive files_in_root(const std::vector<std::string>& names);

// The archive with file `file` holding `data` and the default chunk table
// for it: the archive the tool writes when a replacement file holds data.
test_archive with_data(test_archive a, size_t file, const std::string& data);

// build_vfs as text. Its layout is the one the tool writes, so a rebuild
// without replacement files gives back the same bytes.
std::string canonical(const test_archive& a);

// Positions of the regions in an archive made by build_vfs.
struct region_offsets {
    uint64_t file_block_offset;
    uint64_t chunk_table_offset;
    uint64_t dictionary_offset;
};
region_offsets layout_of(const test_archive& a);

std::vector<std::byte> to_bytes(const std::string& s);
std::string to_string(const std::vector<std::byte>& b);

// A record's chunk table as a list, for comparisons.
inline std::vector<int32_t> entries(std::span<const int32_t> table) { return {table.begin(), table.end()}; }

}  // namespace vfs_test
