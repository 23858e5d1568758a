/*
 * Reads the fields of an archive through a movable window of bytes, and encodes header blocks and
 * chunk tables for writing. Reads go through archive_cursor: take_slow checks a field against the
 * file's size, refills the window where needed and moves the position on. read_str and
 * read_header_fields build on that, so their order of calls is the order of the fields in the
 * file. encode_header_block writes the same layout that read_header_fields reads, so a change to
 * one needs the same change in the other. Malformed input ends in a vfs_error that says what is
 * wrong.
 */
#include "vfs_format.h"

#include <algorithm>
#include <string>

#include <utf8.h>

namespace vfs {

std::string at_byte(uint64_t pos) { return "at byte " + std::to_string(pos); }

// A negative index means that the field has no number: "name" with 3 gives "name 3", with -1 just
// "name".
std::string field_name(std::string_view what, int64_t index) {
    std::string s(what);
    if (index >= 0) {
        s += ' ';
        s += std::to_string(index);
    }
    return s;
}

// The pointer returned leads into window_, so it holds only until a later call refills the window.
const std::byte* archive_cursor::take_slow(uint64_t n, std::string_view prefix, std::string_view what, int64_t index) {
    const uint64_t size = f_->size();
    // pos_ is compared first, so that size - pos_ cannot wrap. With size 100 and pos_ 98, a read
    // of 4 bytes throws because 4 > 2; pos_ + n below cannot overflow once this has passed.
    if (pos_ > size || n > size - pos_)
        throw vfs_error("truncated archive: " + std::string(prefix) + field_name(what, index) + " " + at_byte(pos_) +
                        " needs " + std::to_string(n) + " bytes, but the file ends at byte " + std::to_string(size));
    const uint64_t window_end = window_start_ + window_.size();
    if (pos_ < window_start_ || pos_ + n > window_end) {
        // Refill the window from the position; a read of one field brings
        // the next ones along. n is known to fit in the file, so the window
        // never grows beyond what the archive holds.
        const uint64_t want = std::max<uint64_t>(n, std::min<uint64_t>(window_size, size - pos_));
        window_.resize(static_cast<size_t>(want));
        read_at(*f_, pos_, window_);
        window_start_ = pos_;
    }
    const std::byte* p = window_.data() + (pos_ - window_start_);
    pos_ += n;
    return p;
}

uint32_t read_u32(archive_cursor& c, std::string_view what, int64_t index) { return load_u32(take(c, 4, what, index)); }
uint64_t read_u64(archive_cursor& c, std::string_view what, int64_t index) { return load_u64(take(c, 8, what, index)); }

namespace {

// Whether n bytes are all below 0x80: names are ASCII as a rule, and eight
// bytes at a time decide that before the full UTF-8 check is needed.
bool all_ascii(const char* p, size_t n) {
    // Collects the bits of all bytes by OR, so one byte of 0x80 or more leaves its top bit set.
    // The mask is the same for each byte of a word, so byte order does not matter.
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        high |= word;
    }
    for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
    return (high & 0x8080808080808080u) == 0;
}

}  // namespace

// The view is of the bytes that take gave, not a copy: a later read that refills the window may
// invalidate it.
std::string_view read_str(archive_cursor& c, std::string_view what, int64_t index) {
    const uint32_t n = load_u32(c.take(4, "length of ", what, index));
    // Noted before take moves the position on, so errors name the string's own bytes: start 40
    // with the first bad byte at index 2 is reported as byte 42.
    const uint64_t start = c.position();
    const auto* p = reinterpret_cast<const char*>(take(c, n, what, index));
    const char* bad = !c.names_are_utf8() || all_ascii(p, n) ? p + n : utf8::find_invalid(p, p + n);
    if (bad != p + n)
        throw vfs_error(field_name(what, index) + " " + at_byte(start) + " is not valid UTF-8 (byte " +
                        std::to_string(start + static_cast<uint64_t>(bad - p)) + ")");
    return {p, n};
}

// The sum with file_block_offset is tested for overflow first; an offset that would wrap is
// described relative to the data block instead.
std::string stored_data_place(const parsed_vfs& p, const file_record& r) {
    if (r.offset > UINT64_MAX - p.file_block_offset)
        return "byte " + std::to_string(r.offset) + " of the data block, beyond the end of any file";
    return "byte " + std::to_string(r.true_offset(p));
}

// Throws rather than narrow silently: 4294967296 would otherwise become 0 and point at the wrong
// entries.
uint32_t buffer_place(uint64_t n, std::string_view what) {
    if (n > UINT32_MAX)
        throw vfs_error("the " + std::string(what) + " come to " + std::to_string(n) +
                        ", more than the 4294967295 that a file record can point into");
    return static_cast<uint32_t>(n);
}

// Appends the table to the shared chunk_entries and leaves its range in the record: with 10
// entries there, a table of 3 gets start 10 and size 13 - 10 = 3. Both limits are checked before
// the insert, so a throw leaves chunk_entries unchanged. The table must not be a view of
// chunk_entries itself, which the insert may move.
void give_chunk_table(parsed_vfs& p, file_record& r, std::span<const int32_t> table) {
    r.table_start = buffer_place(p.chunk_entries.size(), "entries of the chunk tables");
    r.table_size = buffer_place(uint64_t(r.table_start) + table.size(), "entries of the chunk tables") - r.table_start;
    p.chunk_entries.insert(p.chunk_entries.end(), table.begin(), table.end());
}

header_fields read_header_fields(const input_file& f) {
    archive_cursor c(f);
    // The size is tested first, so a file too short for the magic gets this message and not one
    // about truncation.
    if (f.size() < sizeof vfs_magic || std::memcmp(take(c, 4, "magic"), vfs_magic, sizeof vfs_magic) != 0)
        throw vfs_error("the file does not begin with \"VFS3\"");
    header_fields h;
    h.header_size = read_u32(c, "header_size");
    h.version = read_u32(c, "version");
    h.num_folders = read_u32(c, "num_folders");
    // The records are stepped over, not decoded; num_files lies behind the folder records, so its
    // place depends on num_folders.
    c.seek(c.position() + folder_record_size * h.num_folders);
    h.num_files = read_u32(c, "num_files");
    c.seek(c.position() + file_record_size * h.num_files);
    h.chunk_table_offset = read_u64(c, "chunk_table_offset");
    h.dictionary_offset = read_u64(c, "dictionary_offset");
    return h;
}

void append_folder_record(std::vector<std::byte>& out, const folder_record& r) {
    out.resize(out.size() + folder_record_size);
    encode_fields<folder_fields>(out.data() + out.size() - folder_record_size, r);
}

void append_file_record(std::vector<std::byte>& out, const file_record& r) {
    out.resize(out.size() + file_record_size);
    encode_fields<file_fields>(out.data() + out.size() - file_record_size, r);
}

// Needs room for 4 + 4 * table.size() bytes at p. The prefix counts bytes, not entries: 3 entries
// store 12, then the entries follow.
void store_chunk_table(std::byte* p, std::span<const int32_t> table) {
    store_u32(p, static_cast<uint32_t>(4 * table.size()));
    for (const int32_t entry : table) store_i32(p += 4, entry);
}

// An entry is the negated length of its chunk. Two full chunks and 5 bytes give -stored_chunk_size
// twice, then -5; n of 0 gives an empty table.
std::vector<int32_t> stored_chunk_table(uint64_t n) {
    std::vector<int32_t> table(static_cast<size_t>(n / stored_chunk_size), -stored_chunk_size);
    if (const uint64_t r = n % stored_chunk_size; r != 0) table.push_back(-static_cast<int32_t>(r));
    return table;
}

// Tests for the table that stored_chunk_table would build, without building it. The equal count
// also keeps the subtraction in the loop from wrapping.
bool is_stored_chunk_table(std::span<const int32_t> table, uint64_t n) {
    // Counted without adding to n.
    const uint64_t chunks = n / stored_chunk_size + (n % stored_chunk_size != 0 ? 1 : 0);
    if (table.size() != chunks) return false;
    for (size_t k = 0; k < table.size(); ++k) {
        const uint64_t left = n - uint64_t(k) * stored_chunk_size;
        const int64_t expected = -static_cast<int64_t>(std::min<uint64_t>(left, stored_chunk_size));
        if (table[k] != expected) return false;
    }
    return true;
}

// Returns, for each file_id, the position of its record: ids 2, 0, 1 give 1, 2, 0. Ids out of
// range are skipped and duplicates overwrite, yet both are caught: n records for n slots then
// leave a slot empty. Ids 0, 2, 2 throw for file_id 1.
std::vector<size_t> file_positions_by_id(const std::vector<file_record>& all_files) {
    const size_t n = all_files.size();
    constexpr size_t no_record = SIZE_MAX;
    std::vector<size_t> file_i_by_id(n, no_record);
    for (size_t k = 0; k < n; ++k) {
        const int32_t id = all_files[k].file_id;
        if (id >= 0 && static_cast<size_t>(id) < n) file_i_by_id[static_cast<size_t>(id)] = k;
    }
    for (size_t id = 0; id < n; ++id)
        if (file_i_by_id[id] == no_record)
            throw vfs_error("no file record has file_id " + std::to_string(id) + "; the " + std::to_string(n) +
                            " file records must have the file_ids 0 to " + std::to_string(n - 1) + ", each once");
    return file_i_by_id;
}

std::vector<std::byte> encode_header_block(const std::vector<folder_record>& folders,
                                           const std::vector<file_record>& files, uint64_t chunk_table_offset,
                                           uint64_t dictionary_offset) {
    // Must equal the bytes appended below, since the last resize sets the final length from it and
    // would cut off fields if it were too small.
    const uint64_t fields = header_fields_size(folders.size(), files.size());
    std::vector<std::byte> out;
    out.reserve(static_cast<size_t>(round_up_align(fields)));
    out.resize(16);
    std::memcpy(out.data(), vfs_magic, 4);
    store_u32(out.data() + 4, written_header_size);
    store_u32(out.data() + 8, written_version);
    store_u32(out.data() + 12, static_cast<uint32_t>(folders.size()));
    for (const folder_record& r : folders) append_folder_record(out, r);
    out.resize(out.size() + 4);
    store_u32(out.data() + out.size() - 4, static_cast<uint32_t>(files.size()));
    for (const file_record& r : files) append_file_record(out, r);
    out.resize(out.size() + 16);
    store_u64(out.data() + out.size() - 16, chunk_table_offset);
    store_u64(out.data() + out.size() - 8, dictionary_offset);
    out.resize(static_cast<size_t>(round_up_align(fields)));  // zero bytes up to a multiple of 16
    return out;
}

}  // namespace vfs
