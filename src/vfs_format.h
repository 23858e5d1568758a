// VFS3 archive layout, in-memory records and the reader.
//
// A VFS3 archive packs a folder tree into one file. All integers are
// little-endian (signed ones two's complement); nothing is aligned except
// where said.
//
//   Header block, at 0:
//     "VFS3" magic, u32 header_size, u32 version, u32 num_folders (F),
//     F folder records of 28 bytes, u32 num_files (N), N file records of
//     40 bytes, u64 chunk_table_offset, u64 dictionary_offset, then zero
//     bytes up to the next multiple of 16.
//   File data block, at file_block_offset:
//     the first multiple of 16 at or after 36 + 28*F + 40*N. It is not
//     stored: readers find it by alignment. A file record's stored data is
//     the cmp_size bytes at file_block_offset + offset.
//   Chunk-table block, at chunk_table_offset:
//     u32 chunk_table_size, then one table after the other: u32 table_size
//     (bytes, 4 per entry) and table_size/4 i32 entries. Table k belongs to
//     the record whose file_id is k. Tables are read while the position is
//     below the bound chunk_table_offset + chunk_table_size, the position
//     already counting the 4 bytes of chunk_table_size; archives in the
//     field depend on this rule. Writers store the length of the tables
//     alone, so the bound falls exactly where a last table that is empty
//     begins: when the reading stops exactly at the bound with fewer tables
//     than file records, and the u32 there is 0, that u32 is one more,
//     empty, table. Nothing else is read past the bound.
//   Name dictionary, at dictionary_offset:
//     u32 num_filenames, that many strings (file name k for file_id k),
//     u32 num_dir_names, that many strings (folder name k for folder_id k).
//     A string is a u32 byte length and that many bytes of UTF-8. Whatever
//     follows the names belongs to the dictionary too and is carried over.
//
//   Folder record (28 bytes): u32 crc, i32 folder_id, i32 parent_id (<0:
//   root), i32 first_child, i32 num_children, i32 unk0, i32 num_files.
//   File record (40 bytes): u64 offset, u64 cmp_size, u64 unc_size, u32 crc,
//   i32 file_id, i32 flags, i32 folder_id.
//
// A folder's path is its name for a root, otherwise its parent's path, "/"
// and its name; so an empty root name gives paths that begin with "/".
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "input_file.h"

namespace vfs {

inline constexpr char vfs_magic[4] = {'V', 'F', 'S', '3'};
inline constexpr uint64_t vfs_alignment = 16;
inline constexpr uint32_t written_header_size = 16;
inline constexpr uint32_t written_version = 1;
inline constexpr uint64_t folder_record_size = 28;
inline constexpr uint64_t file_record_size = 40;

// Fixed part of the header block: magic, header_size, version, num_folders,
// num_files, chunk_table_offset, dictionary_offset.
inline constexpr uint64_t header_fixed_size = 36;

// A failure of the archive's contents or of the work on it. The message says
// what is wrong and where; the caller adds the archive's name.
struct vfs_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct folder_record {
    uint32_t crc = 0;
    int32_t folder_id = 0;
    int32_t parent_id = 0;
    int32_t first_child = 0;
    int32_t num_children = 0;
    int32_t unk0 = 0;
    int32_t num_files = 0;
    std::string path;  // resolved by the reader
};

struct parsed_vfs;

// An archive holds up to millions of files, and its records are most of
// the tool's memory: a record holds its stored fields and, as places in the
// buffers of the parsed_vfs that made it, its name and chunk table (32-bit,
// which the reader checks). What follows from other fields is worked out
// where it is needed, by the accessors below, which take that parsed_vfs.
struct file_record {
    uint64_t offset = 0;
    uint64_t cmp_size = 0;
    uint64_t unc_size = 0;
    uint32_t crc = 0;
    int32_t file_id = 0;
    int32_t flags = 0;
    int32_t folder_id = 0;
    uint32_t name_start = 0;   // file name number file_id: parsed_vfs::names from here,
    uint32_t name_size = 0;    // this many bytes
    uint32_t table_start = 0;  // chunk table number file_id: parsed_vfs::chunk_entries from here,
    uint32_t table_size = 0;   // this many entries

    std::string_view filename(const parsed_vfs& p) const;
    // The path of the folder at folder_id.
    std::string_view location(const parsed_vfs& p) const;
    std::span<const int32_t> chunk_table(const parsed_vfs& p) const;
    // offset + file_block_offset: where the stored data lies in the archive read.
    // Only for a record whose stored data lies inside the file (so the sum
    // fits); stored_data_place names any record's.
    uint64_t true_offset(const parsed_vfs& p) const;
    // The record's position in p.files, which holds it.
    size_t position_in(const parsed_vfs& p) const;
};

// The records of an archive and the names and chunk tables they point
// into. It can be moved but not copied.
struct parsed_vfs {
    bool has_magic = false;  // false: nothing was read, both lists are empty
    uint32_t header_size = 0;
    uint32_t version = 0;
    std::vector<file_record> files;
    std::vector<folder_record> folders;
    uint64_t file_block_offset = 0;
    uint64_t chunk_table_offset = 0;
    uint64_t dictionary_offset = 0;
    std::vector<char> names;             // the file names that records use, one after the other
    std::vector<int32_t> chunk_entries;  // the entries of the first num_files chunk tables

    parsed_vfs() = default;
    parsed_vfs(parsed_vfs&&) = default;
    parsed_vfs& operator=(parsed_vfs&&) = default;
    parsed_vfs(const parsed_vfs&) = delete;
    parsed_vfs& operator=(const parsed_vfs&) = delete;
};

// Millions of records: every byte of one counts.
static_assert(sizeof(file_record) == 56, "a file record has no padding");

inline std::string_view file_record::filename(const parsed_vfs& p) const {
    return {p.names.data() + name_start, name_size};
}
inline std::string_view file_record::location(const parsed_vfs& p) const {
    return p.folders[static_cast<size_t>(folder_id)].path;
}
inline std::span<const int32_t> file_record::chunk_table(const parsed_vfs& p) const {
    return {p.chunk_entries.data() + table_start, table_size};
}
inline uint64_t file_record::true_offset(const parsed_vfs& p) const { return offset + p.file_block_offset; }
inline size_t file_record::position_in(const parsed_vfs& p) const { return static_cast<size_t>(this - p.files.data()); }

// Where the record's stored data begins in the file read, for a message:
// "byte N", or, where offset + file_block_offset is beyond what 64 bits
// hold, "byte <offset> of the data block, beyond the end of any file".
std::string stored_data_place(const parsed_vfs& p, const file_record& r);

// a + b, or UINT64_MAX where the sum does not fit: lengths and places made
// from damaged records stay comparable without wrapping.
constexpr uint64_t add_capped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// One stored field of a record: its name in the format, where it lies in
// the record's bytes, and the member that holds it (one of the three).
// Fields of 32 bits that the format calls signed are stored as their two's
// complement.
template <class Record>
struct record_field {
    std::string_view name;
    uint32_t offset = 0;
    uint64_t Record::*u64 = nullptr;
    uint32_t Record::*u32 = nullptr;
    int32_t Record::*i32 = nullptr;
    // For a file record: a rebuild keeps this field as the backup has it
    // (the others, the place and sizes of the stored data, it may give anew).
    bool kept_by_rebuild = true;

    constexpr uint32_t width() const { return u64 ? 8 : 4; }
};

// The fields of each record kind, in the order in which they lie. The
// reader, the encoders, the comparison of an archive with its backup and
// the tests' archive builder all take the fields from here.
inline constexpr record_field<folder_record> folder_fields[] = {
    {"crc", 0, nullptr, &folder_record::crc},
    {"folder_id", 4, nullptr, nullptr, &folder_record::folder_id},
    {"parent_id", 8, nullptr, nullptr, &folder_record::parent_id},
    {"first_child", 12, nullptr, nullptr, &folder_record::first_child},
    {"num_children", 16, nullptr, nullptr, &folder_record::num_children},
    {"unk0", 20, nullptr, nullptr, &folder_record::unk0},
    {"num_files", 24, nullptr, nullptr, &folder_record::num_files},
};
inline constexpr record_field<file_record> file_fields[] = {
    {"offset", 0, &file_record::offset, nullptr, nullptr, false},
    {"cmp_size", 8, &file_record::cmp_size, nullptr, nullptr, false},
    {"unc_size", 16, &file_record::unc_size, nullptr, nullptr, false},
    {"crc", 24, nullptr, &file_record::crc},
    {"file_id", 28, nullptr, nullptr, &file_record::file_id},
    {"flags", 32, nullptr, nullptr, &file_record::flags},
    {"folder_id", 36, nullptr, nullptr, &file_record::folder_id},
};

// Whether the fields lie one after the other and fill exactly `size` bytes.
template <class Record, size_t n>
constexpr bool fields_fill(const record_field<Record> (&fields)[n], uint64_t size) {
    uint64_t at = 0;
    for (const record_field<Record>& f : fields) {
        if (f.offset != at || (f.u64 != nullptr) + (f.u32 != nullptr) + (f.i32 != nullptr) != 1) return false;
        at += f.width();
    }
    return at == size;
}
static_assert(fields_fill(folder_fields, folder_record_size), "the folder fields make up a folder record");
static_assert(fields_fill(file_fields, file_record_size), "the file fields make up a file record");

// A field's value as its bytes hold it (a signed field as its 32 bits).
template <class Record>
constexpr uint64_t field_bits(const Record& r, const record_field<Record>& f) {
    if (f.u64) return r.*f.u64;
    if (f.u32) return r.*f.u32;
    return static_cast<uint32_t>(r.*f.i32);
}
template <class Record>
constexpr void set_field_bits(Record& r, const record_field<Record>& f, uint64_t bits) {
    if (f.u64)
        r.*f.u64 = bits;
    else if (f.u32)
        r.*f.u32 = static_cast<uint32_t>(bits);
    else
        r.*f.i32 = static_cast<int32_t>(static_cast<uint32_t>(bits));
}
// The value as a number, signed fields with their sign.
template <class Record>
std::string field_text(const Record& r, const record_field<Record>& f) {
    return f.i32 ? std::to_string(r.*f.i32) : std::to_string(field_bits(r, f));
}

// The place n in one of a parsed_vfs's buffers as a record holds it;
// throws a vfs_error naming `what` (what n counts) when n is beyond what 32
// bits hold.
uint32_t buffer_place(uint64_t n, std::string_view what);

// Gives r the chunk table `table`, put after the entries that p holds.
void give_chunk_table(parsed_vfs& p, file_record& r, std::span<const int32_t> table);

// The fixed fields at the start of an archive, read on their own by tools
// that need no more: the counts and the two positions.
struct header_fields {
    uint32_t header_size = 0;
    uint32_t version = 0;
    uint32_t num_folders = 0;
    uint32_t num_files = 0;
    uint64_t chunk_table_offset = 0;
    uint64_t dictionary_offset = 0;
};

// Smallest multiple of align at or above val.
constexpr uint64_t round_up_align(uint64_t val, uint64_t align = vfs_alignment) {
    return (val + align - 1) / align * align;
}

// Length of the header fields for F folders and N files, before alignment.
constexpr uint64_t header_fields_size(uint64_t num_folders, uint64_t num_files) {
    return header_fixed_size + folder_record_size * num_folders + file_record_size * num_files;
}

// The format's integers are little-endian. On a little-endian host their
// bytes are the value's own, and one move of 4 or 8 bytes reads or writes
// them (the compiler does not always see that the byte-by-byte form below
// is the same: millions of fields pass here); elsewhere byte by byte.
inline uint32_t load_u32(const std::byte* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else {
        unsigned char b[4];
        std::memcpy(b, p, 4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
}
inline uint64_t load_u64(const std::byte* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    } else {
        return uint64_t(load_u32(p)) | uint64_t(load_u32(p + 4)) << 32;
    }
}
inline int32_t load_i32(const std::byte* p) { return static_cast<int32_t>(load_u32(p)); }

inline void store_u32(std::byte* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 4);
    } else {
        const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        std::memcpy(p, b, 4);
    }
}
inline void store_u64(std::byte* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 8);
    } else {
        store_u32(p, static_cast<uint32_t>(v));
        store_u32(p + 4, static_cast<uint32_t>(v >> 32));
    }
}
inline void store_i32(std::byte* p, int32_t v) { store_u32(p, static_cast<uint32_t>(v)); }

// Every field of a record from its bytes at p, and into them, as the table
// `fields` lists them. Each field is a constant of the table, so the code is
// that of the fields written out one by one (millions of records pass here).
template <const auto& fields, size_t i, class Record>
void decode_field(Record& r, const std::byte* p) {
    constexpr auto f = fields[i];
    if constexpr (f.u64 != nullptr)
        r.*f.u64 = load_u64(p + f.offset);
    else if constexpr (f.u32 != nullptr)
        r.*f.u32 = load_u32(p + f.offset);
    else
        r.*f.i32 = load_i32(p + f.offset);
}
template <const auto& fields, size_t i, class Record>
void encode_field(std::byte* p, const Record& r) {
    constexpr auto f = fields[i];
    if constexpr (f.u64 != nullptr)
        store_u64(p + f.offset, r.*f.u64);
    else if constexpr (f.u32 != nullptr)
        store_u32(p + f.offset, r.*f.u32);
    else
        store_i32(p + f.offset, r.*f.i32);
}
template <const auto& fields, class Record>
void decode_fields(Record& r, const std::byte* p) {
    [&]<size_t... i>(std::index_sequence<i...>) { (decode_field<fields, i>(r, p), ...); }
    (std::make_index_sequence<std::size(fields)>());
}
template <const auto& fields, class Record>
void encode_fields(std::byte* p, const Record& r) {
    [&]<size_t... i>(std::index_sequence<i...>) { (encode_field<fields, i>(p, r), ...); }
    (std::make_index_sequence<std::size(fields)>());
}

// How messages about an archive name a place in it ("at byte 16") and a
// field of the k-th record ("folder_id 3"; index -1: the field alone).
std::string at_byte(uint64_t pos);
std::string field_name(std::string_view what, int64_t index);

// Reading position in an archive, with a window of the bytes around it so
// that the header's many small fields cost few reads. The window is the
// cursor's own: a view that take() gives is valid until the next take.
class archive_cursor {
public:
    static constexpr uint64_t window_size = uint64_t{64} * 1024;

    // names_are_utf8 false: names are taken as bytes, unchecked.
    explicit archive_cursor(const input_file& f, bool names_are_utf8 = true)
        : f_(&f), names_are_utf8_(names_are_utf8) {}

    const input_file& file() const { return *f_; }
    uint64_t position() const { return pos_; }
    void seek(uint64_t pos) { pos_ = pos; }
    bool names_are_utf8() const { return names_are_utf8_; }
    // The bytes between the position and the end of the file (0 past it).
    uint64_t bytes_left() const { return f_->size() > pos_ ? f_->size() - pos_ : 0; }

    // Takes the next n bytes; throws a truncation error naming the field
    // (prefix, what and, when index >= 0, its index) and the position when
    // the file ends first.
    // Bytes already in the window (the usual case: a name, a table) are
    // given without a call; the rest is take_slow's. A position before the
    // window makes the unsigned difference larger than any window.
    const std::byte* take(uint64_t n, std::string_view prefix, std::string_view what, int64_t index) {
        if (n <= window_.size() && pos_ - window_start_ <= window_.size() - n) {
            const std::byte* p = window_.data() + (pos_ - window_start_);
            pos_ += n;
            return p;
        }
        return take_slow(n, prefix, what, index);
    }

private:
    const std::byte* take_slow(uint64_t n, std::string_view prefix, std::string_view what, int64_t index);

    const input_file* f_;
    uint64_t pos_ = 0;
    std::vector<std::byte> window_;
    uint64_t window_start_ = 0;
    bool names_are_utf8_;
};

// Takes the next n bytes; throws a truncation error naming the field (with
// its index when index >= 0) and the position when the file ends first.
inline const std::byte* take(archive_cursor& c, uint64_t n, std::string_view what, int64_t index = -1) {
    return c.take(n, {}, what, index);
}

// The next u32 or u64 of the archive, named as take() names it.
uint32_t read_u32(archive_cursor& c, std::string_view what, int64_t index = -1);
uint64_t read_u64(archive_cursor& c, std::string_view what, int64_t index = -1);

// Reads one dictionary string (u32 length, then that many bytes of UTF-8)
// and gives a view of its bytes in the cursor's window, valid until the
// cursor reads again. Bytes that are not UTF-8 throw, unless the cursor
// takes names as bytes.
std::string_view read_str(archive_cursor& c, std::string_view what, int64_t index = -1);

// The full path of the folder at position p of the folder list, from the
// folder names: its name for a root, otherwise its parent's path, "/" and
// its name. Paths already known are taken from `known` (one entry per
// folder, empty while not resolved), and every path resolved on the way is
// put there, so that each folder's path is built once.
const std::string& full_path(size_t p, const std::vector<folder_record>& folders,
                             const std::vector<std::string_view>& dirnames,
                             std::vector<std::optional<std::string>>& known);

// Reads the fixed fields of the header block: magic, header_size, version,
// num_folders, num_files and the two positions. Throws vfs_error for a file
// that does not begin with "VFS3" or is too short to hold them.
header_fields read_header_fields(const input_file& f);

// The chunk tables as the reader reads them: the entries of the first
// `keep` tables one after the other, where each starts, and how many tables
// were read in all.
struct chunk_tables {
    std::vector<int32_t> entries;
    // Table k is entries[starts[k], starts[k + 1]). The tables lie in a
    // block whose length is a u32: fewer than 2^30 entries in all.
    std::vector<uint32_t> starts{0};
    uint64_t count = 0;  // tables read, kept or not
};

// Reads the chunk-table block at chunk_table_offset: the tables up to the
// bound, and the empty table that may start exactly there (see above) when
// fewer than num_files were read. Only the first `keep` are kept: a damaged
// block can hold a table every four bytes, and only the tables that records
// name are ever used.
chunk_tables read_chunk_tables(archive_cursor& c, uint64_t chunk_table_offset, size_t num_files, size_t keep);

// How the reader takes the names: as UTF-8 text, which they must be to be
// looked up as paths; as bytes, where only their sameness matters; or as
// bytes that are read and measured but not kept, where another archive's
// names stand for them (the records then have empty names and folder paths).
enum class name_check { utf8, bytes, not_kept };

// Reads the records of an archive. A file that does not begin with "VFS3"
// gives has_magic false and empty lists; any other fault throws vfs_error.
parsed_vfs parse_vfs_file_with_folders(const input_file& f, name_check names = name_check::utf8);

// Encoders, the inverse of the reader: they append to out.
void append_folder_record(std::vector<std::byte>& out, const folder_record& r);
void append_file_record(std::vector<std::byte>& out, const file_record& r);
// One chunk table, u32 table_size (4 per entry) then the entries, stored at
// p, which has room for chunk_table_bytes(table).
inline size_t chunk_table_bytes(std::span<const int32_t> table) { return 4 + 4 * table.size(); }
void store_chunk_table(std::byte* p, std::span<const int32_t> table);

// Stored data kept as it is (a replacement file) is described by a chunk
// table of negated chunk lengths: chunks of stored_chunk_size bytes, the
// last one shorter.
inline constexpr int32_t stored_chunk_size = 131072;

// The chunk table of n bytes stored as they are: one entry -k for each
// chunk of k bytes.
std::vector<int32_t> stored_chunk_table(uint64_t n);

// Whether table is stored_chunk_table(n), without making that table (n can
// be near 2^64 in a damaged record).
bool is_stored_chunk_table(std::span<const int32_t> table, uint64_t n);

// The position in all_files of the record whose file_id is id, for every id
// from 0 to n-1. Throws unless the file_ids are exactly 0 to n-1, each once:
// the chunk tables are written in id order and need one record per id.
std::vector<size_t> file_positions_by_id(const std::vector<file_record>& all_files);

// The whole header block of an archive with these records, its chunk-table
// block at chunk_table_offset and its dictionary at dictionary_offset: the
// header_size and version that this tool writes (16 and 1), the records in
// list order, and zero bytes up to the next multiple of 16.
std::vector<std::byte> encode_header_block(const std::vector<folder_record>& folders,
                                           const std::vector<file_record>& files, uint64_t chunk_table_offset,
                                           uint64_t dictionary_offset);

}  // namespace vfs
