#include "vfs_format.h"

#include "large_tables.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <utf8.h>

namespace vfs {

namespace {

std::string at_byte(uint64_t pos) { return "at byte " + std::to_string(pos); }

std::string field_name(std::string_view what, int64_t index) {
    std::string s(what);
    if (index >= 0) {
        s += ' ';
        s += std::to_string(index);
    }
    return s;
}

// take, for a field whose name has a prefix ("length of " a file name): the
// name is only put together when it is needed for the message.
const std::byte* take_field(archive_cursor& c, uint64_t n, std::string_view prefix, std::string_view what,
                            int64_t index) {
    const uint64_t size = c.f->size();
    if (c.pos > size || n > size - c.pos)
        throw vfs_error("truncated archive: " + std::string(prefix) + field_name(what, index) + " " + at_byte(c.pos) +
                        " needs " + std::to_string(n) + " bytes, but the file ends at byte " + std::to_string(size));
    const uint64_t window_end = c.window_start + c.window.size();
    if (c.pos < c.window_start || c.pos + n > window_end) {
        // Refill the window from pos; a read of one field brings the next
        // ones along. n is known to fit in the file, so the window never
        // grows beyond what the archive holds.
        const uint64_t want = std::max<uint64_t>(n, std::min<uint64_t>(archive_cursor::window_size, size - c.pos));
        c.window.resize(static_cast<size_t>(want));
        read_at(*c.f, c.pos, c.window);
        c.window_start = c.pos;
    }
    const std::byte* p = c.window.data() + (c.pos - c.window_start);
    c.pos += n;
    return p;
}

uint32_t read_u32(archive_cursor& c, std::string_view what, int64_t index = -1) {
    return load_u32(take_field(c, 4, {}, what, index));
}
uint64_t read_u64(archive_cursor& c, std::string_view what, int64_t index = -1) {
    return load_u64(take_field(c, 8, {}, what, index));
}

}  // namespace

const std::byte* take(archive_cursor& c, uint64_t n, std::string_view what, int64_t index) {
    return take_field(c, n, {}, what, index);
}

namespace {

// Whether n bytes are all below 0x80: names are ASCII as a rule, and eight
// bytes at a time decide that before the full UTF-8 check is needed.
bool all_ascii(const char* p, size_t n) {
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

std::string_view read_str(archive_cursor& c, std::string_view what, int64_t index) {
    const uint32_t n = load_u32(take_field(c, 4, "length of ", what, index));
    const uint64_t start = c.pos;
    const auto* p = reinterpret_cast<const char*>(take(c, n, what, index));
    const char* bad = !c.names_are_utf8 || all_ascii(p, n) ? p + n : utf8::find_invalid(p, p + n);
    if (bad != p + n)
        throw vfs_error(field_name(what, index) + " " + at_byte(start) + " is not valid UTF-8 (byte " +
                        std::to_string(start + static_cast<uint64_t>(bad - p)) + ")");
    return {p, n};
}

namespace {

folder_record read_folder_record(archive_cursor& c, size_t k) {
    const std::byte* p = take(c, folder_record_size, "folder record", static_cast<int64_t>(k));
    folder_record r;
    r.crc = load_u32(p);
    r.folder_id = load_i32(p + 4);
    r.parent_id = load_i32(p + 8);
    r.first_child = load_i32(p + 12);
    r.num_children = load_i32(p + 16);
    r.unk0 = load_i32(p + 20);
    r.num_files = load_i32(p + 24);
    return r;
}

file_record decode_file_record(const std::byte* p) {
    file_record r;
    r.offset = load_u64(p);
    r.cmp_size = load_u64(p + 8);
    r.unc_size = load_u64(p + 16);
    r.crc = load_u32(p + 24);
    r.file_id = load_i32(p + 28);
    r.flags = load_i32(p + 32);
    r.folder_id = load_i32(p + 36);
    return r;
}

// Reserving for a stored count is only safe up to what the rest of the file
// could hold; a larger count ends in a truncation error while reading.
size_t plausible_count(const archive_cursor& c, uint64_t count, uint64_t min_item_size) {
    const uint64_t left = c.f->size() > c.pos ? c.f->size() - c.pos : 0;
    return static_cast<size_t>(std::min(count, left / min_item_size));
}

}  // namespace

chunk_tables read_chunk_tables(archive_cursor& c, uint64_t chunk_table_offset, size_t num_files, size_t keep) {
    c.pos = chunk_table_offset;
    const uint32_t chunk_table_size = read_u32(c, "chunk_table_size");
    // The bound counts from the block start while the position already
    // includes the 4 bytes of chunk_table_size.
    const uint64_t bound = chunk_table_offset + chunk_table_size;
    chunk_tables tables;
    // Each table takes 4 bytes or more of the block, which the file holds.
    const size_t most = plausible_count(c, chunk_table_size, 4);
    reserve_large(tables.starts, std::min(keep, most) + 1);
    reserve_large(tables.entries, most);
    while (c.pos < bound) {
        const auto k = static_cast<int64_t>(tables.count);
        const uint64_t start = c.pos;
        const uint32_t table_size = read_u32(c, "table_size of chunk table", k);
        if (table_size % 4 != 0)
            throw vfs_error(field_name("table_size of chunk table", k) + " " + at_byte(start) + " is " +
                            std::to_string(table_size) + ", not a multiple of 4");
        const std::byte* p = take(c, table_size, "entries of chunk table", k);
        if (tables.count < keep) {
            for (uint32_t e = 0; e < table_size / 4; ++e) tables.entries.push_back(load_i32(p + 4 * e));
            tables.starts.push_back(tables.entries.size());
        }
        ++tables.count;
    }
    // Writers store the length of the tables alone, which puts the bound
    // exactly where a last table that is empty begins: with a table missing
    // and a table_size of 0 right there, that is the table, counted once.
    // The position is never beyond the end of the file here.
    if (c.pos == bound && tables.count < num_files && c.f->size() - c.pos >= 4 &&
        read_u32(c, "table_size of chunk table", static_cast<int64_t>(tables.count)) == 0) {
        if (tables.count < keep) tables.starts.push_back(tables.entries.size());
        ++tables.count;
    }
    return tables;
}

namespace {

// One list of the dictionary (file names or folder names) as far as
// records use it. Every name is read and checked, but only the names that
// records can use are kept: a hostile count of billions of empty names
// must not take memory. Names 0 to dense-1 are kept by position (records
// number them from 0 as a rule); beyond that only the ids in `sparse`.
struct name_table {
    uint32_t count = 0;               // names in the list
    size_t dense = 0;                 // names kept by position
    std::vector<uint32_t> sparse;     // ids above those that records use, ascending
    std::vector<uint64_t> starts{0};  // kept name j is storage[starts[j], starts[j + 1])

    // The view of name `id` (< count, used by a record) in storage.
    std::string_view name(const std::vector<char>& storage, uint32_t id) const {
        size_t j = id;
        if (id >= dense)
            j = dense + static_cast<size_t>(std::lower_bound(sparse.begin(), sparse.end(), id) - sparse.begin());
        return {storage.data() + starts[j], static_cast<size_t>(starts[j + 1] - starts[j])};
    }
};

// The names' table for ids 0 to dense_limit-1 and the `used` ids above.
name_table names_for(size_t dense_limit, std::vector<uint32_t> used) {
    name_table t;
    t.dense = dense_limit;
    std::erase_if(used, [&](uint32_t id) { return id < dense_limit; });
    if (!std::is_sorted(used.begin(), used.end())) std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    t.sparse = std::move(used);
    return t;
}

// Reads one list: its count, then every name; the kept ones are appended
// to storage. Records hold the places of file names in 32 bits
// (records_point_in: the list is of file names).
void read_names(archive_cursor& c, std::string_view count_name, std::string_view item, name_table& t,
                std::vector<char>& storage, bool records_point_in = false) {
    t.count = read_u32(c, count_name);
    t.dense = std::min<size_t>(t.dense, t.count);
    reserve_large(t.starts, t.dense + t.sparse.size() + 1);
    // Room for the kept names as they usually are, within what the rest of
    // the file can hold; longer ones make it grow.
    if (storage.empty()) reserve_large(storage, plausible_count(c, (t.starts.capacity() - 1) * 64, 1));
    size_t next_sparse = 0;
    for (uint32_t k = 0; k < t.count; ++k) {
        const std::string_view name = read_str(c, item, k);
        if (k >= t.dense) {
            if (next_sparse == t.sparse.size() || t.sparse[next_sparse] != k) continue;
            ++next_sparse;
        }
        if (records_point_in)
            buffer_place(uint64_t(storage.size()) + name.size(), "bytes of the file names that the file records use");
        storage.insert(storage.end(), name.begin(), name.end());
        t.starts.push_back(storage.size());
    }
    // Ids at or above the count keep no name; the record checks refuse them.
    t.sparse.resize(next_sparse);
}

// Resolves a value along the parent_id links for the folder at position p:
// a root's value is make_root(name), any other folder's is
// make_child(parent's value, name). Values already known in `known` (empty
// optional: not resolved yet) are reused and new ones filled in. It walks
// up to a root or to a known folder first, so a chain of any depth costs no
// stack, and a chain longer than the folder list holds a cycle. Used with
// path lengths first (cheap, to check the budget below) and then with the
// paths themselves.
template <class T, class Root, class Child>
const T& resolve_along_parents(size_t p, const std::vector<folder_record>& folders,
                               const std::vector<std::string_view>& dirnames, std::vector<std::optional<T>>& known,
                               Root make_root, Child make_child) {
    std::vector<size_t> chain;
    size_t q = p;
    for (;;) {
        if (known[q]) break;
        if (chain.size() == folders.size())
            throw vfs_error("the parent_id links from folder record " + std::to_string(p) + " never reach a root");
        chain.push_back(q);
        const int32_t parent = folders[q].parent_id;
        if (parent < 0) break;
        if (static_cast<size_t>(parent) >= folders.size())
            throw vfs_error("folder record " + std::to_string(q) + " has parent_id " + std::to_string(parent) +
                            ", but there are " + std::to_string(folders.size()) + " folders");
        q = static_cast<size_t>(parent);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const folder_record& f = folders[*it];
        if (f.folder_id < 0 || static_cast<size_t>(f.folder_id) >= dirnames.size())
            throw vfs_error("folder record " + std::to_string(*it) + " has folder_id " + std::to_string(f.folder_id) +
                            ", but there are " + std::to_string(dirnames.size()) + " folder names");
        const std::string_view name = dirnames[static_cast<size_t>(f.folder_id)];
        known[*it] = f.parent_id < 0 ? make_root(name) : make_child(*known[static_cast<size_t>(f.parent_id)], name);
    }
    return *known[p];
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// A header may let many records share one folder chain, one name or one
// table: a few kilobytes of lying records can stand for terabytes of paths
// (a chain of F folders costs F^2/2 path bytes, each a string of its own)
// and of names and chunk tables for the rebuild to write (N records sharing
// a 1 MiB table make N MiB of chunk tables). What the records stand for is
// therefore measured before anything is made of it, and refused beyond a
// budget that grows with what it is made from: the header's records, the
// first num_files chunk tables and the dictionary region. A rebuild carries
// exactly these over, so an archive that passes passes again after a
// rebuild. Archives that a writer made with one name and one table per
// record stay far below the budget.
uint64_t derived_data_limit(uint64_t records_and_names_size) {
    constexpr uint64_t floor = uint64_t(64) << 20;
    constexpr uint64_t factor = 16;
    return saturating_add(floor,
                          records_and_names_size > UINT64_MAX / factor ? UINT64_MAX : factor * records_and_names_size);
}

}  // namespace

const std::string& full_path(size_t p, const std::vector<folder_record>& folders,
                             const std::vector<std::string_view>& dirnames,
                             std::vector<std::optional<std::string>>& known) {
    if (p >= folders.size())
        throw vfs_error("folder position " + std::to_string(p) + " is outside the " + std::to_string(folders.size()) +
                        " folders");
    return resolve_along_parents(
        p, folders, dirnames, known, [](std::string_view name) { return std::string(name); },
        [](const std::string& parent, std::string_view name) {
            std::string path;
            path.reserve(parent.size() + 1 + name.size());
            return path.append(parent).append(1, '/').append(name);
        });
}

namespace {

void check_folder_ids(const std::vector<folder_record>& folders) {
    for (size_t k = 0; k < folders.size(); ++k) {
        const int32_t id = folders[k].folder_id;
        if (id < 0 || static_cast<size_t>(id) >= folders.size())
            throw vfs_error("folder record " + std::to_string(k) + " has folder_id " + std::to_string(id) +
                            ", but there are " + std::to_string(folders.size()) + " folders");
    }
}

void check_file_records(const std::vector<file_record>& files, size_t num_filenames, uint64_t tables_read,
                        size_t num_folders) {
    for (size_t k = 0; k < files.size(); ++k) {
        const file_record& r = files[k];
        const auto rec = [k] { return "file record " + std::to_string(k); };
        if (r.file_id < 0 || static_cast<size_t>(r.file_id) >= num_filenames)
            throw vfs_error(rec() + " has file_id " + std::to_string(r.file_id) + ", but there are " +
                            std::to_string(num_filenames) + " file names");
        if (static_cast<uint64_t>(r.file_id) >= tables_read)
            throw vfs_error(rec() + " has file_id " + std::to_string(r.file_id) + ", but only " +
                            std::to_string(tables_read) + " chunk tables were read");
        if (r.folder_id < 0 || static_cast<size_t>(r.folder_id) >= num_folders)
            throw vfs_error(rec() + " has folder_id " + std::to_string(r.folder_id) + ", but there are " +
                            std::to_string(num_folders) + " folders");
    }
}

// The length of every folder's path, without making the paths; adds to
// `derived` what the paths will take, those of the folders on the way
// included. Throws for parent_id links that never reach a root.
std::vector<uint64_t> measure_folder_paths(const std::vector<folder_record>& folders,
                                           const std::vector<std::string_view>& dirnames, uint64_t& derived) {
    std::vector<std::optional<uint64_t>> path_length(folders.size());
    std::vector<uint64_t> lengths(folders.size());
    for (size_t k = 0; k < folders.size(); ++k) {
        lengths[k] = resolve_along_parents(
            static_cast<size_t>(folders[k].folder_id), folders, dirnames, path_length,
            [](std::string_view name) { return uint64_t(name.size()); },
            [](uint64_t parent, std::string_view name) { return saturating_add(parent, 1 + uint64_t(name.size())); });
        derived = saturating_add(derived, lengths[k]);
    }
    for (const std::optional<uint64_t>& n : path_length)
        if (n) derived = saturating_add(derived, *n);
    return lengths;
}

// Refuses records that stand for far more than they are made of (see
// derived_data_limit): `derived` already holds the folder paths.
void check_derived_size(const parsed_vfs& p, const name_table& filenames,
                        const std::vector<uint64_t>& folder_path_length, const chunk_tables& tables, uint64_t file_size,
                        uint64_t derived) {
    const auto table_size = [&](size_t id) { return uint64_t(tables.starts[id + 1] - tables.starts[id]); };
    for (const file_record& r : p.files) {
        derived = saturating_add(derived, filenames.name(p.names, static_cast<uint32_t>(r.file_id)).size());
        derived = saturating_add(derived, folder_path_length[static_cast<size_t>(r.folder_id)]);
        derived = saturating_add(derived, 4 * table_size(static_cast<size_t>(r.file_id)));
    }
    uint64_t basis = header_fields_size(p.folders.size(), p.files.size()) + (file_size - p.dictionary_offset);
    for (size_t k = 0; k < std::min(p.files.size(), tables.starts.size() - 1); ++k)
        basis = saturating_add(basis, 4 + 4 * table_size(k));
    if (const uint64_t limit = derived_data_limit(basis); derived > limit)
        throw vfs_error("the folder and file records would take " +
                        (derived == UINT64_MAX ? std::string("more than 2^64") : std::to_string(derived)) +
                        " bytes of memory for their paths, names and chunk tables, more than the " +
                        std::to_string(limit) + " bytes allowed for records and names of this size");
}

}  // namespace

namespace {

// The header block's fields and records, up to file_block_offset.
void read_header_block(archive_cursor& c, parsed_vfs& out) {
    out.header_size = read_u32(c, "header_size");
    out.version = read_u32(c, "version");
    const uint32_t num_folders = read_u32(c, "num_folders");
    out.folders.reserve(plausible_count(c, num_folders, folder_record_size));
    for (uint32_t k = 0; k < num_folders; ++k) out.folders.push_back(read_folder_record(c, k));
    const uint32_t num_files = read_u32(c, "num_files");
    reserve_large(out.files, plausible_count(c, num_files, file_record_size));
    for (uint32_t k = 0; k < num_files;) {
        // As many records as the file holds, up to a window's worth, in one
        // take; a record that the file does not hold whole fails on its own.
        const uint64_t whole = c.f->size() > c.pos ? (c.f->size() - c.pos) / file_record_size : 0;
        const uint32_t m = static_cast<uint32_t>(std::max<uint64_t>(
            1, std::min<uint64_t>({num_files - k, whole, archive_cursor::window_size / file_record_size})));
        const std::byte* p = take(c, m * file_record_size, "file record", k);
        for (const uint32_t end = k + m; k < end; ++k, p += file_record_size)
            out.files.push_back(decode_file_record(p));
    }
    out.chunk_table_offset = read_u64(c, "chunk_table_offset");
    out.dictionary_offset = read_u64(c, "dictionary_offset");
    out.file_block_offset = round_up_align(c.pos);
}

// What the file records use of the chunk tables and the file names: the
// tables up to the highest file_id, and the names by position up to the
// number of records and, above that, those of the ids used there.
struct file_ids_used {
    size_t tables = 0;
    std::vector<uint32_t> above;
};

file_ids_used file_ids_of(const std::vector<file_record>& files) {
    file_ids_used used;
    for (const file_record& r : files) {
        if (r.file_id < 0) continue;
        const auto id = static_cast<size_t>(r.file_id);
        used.tables = std::max(used.tables, id + 1);
        if (id >= files.size()) used.above.push_back(static_cast<uint32_t>(id));
    }
    return used;
}

// Gives every folder its path and every file record its views. The records
// have passed their checks.
void link_records(parsed_vfs& out, const chunk_tables& tables, const name_table& filenames,
                  const std::vector<std::string_view>& dirnames) {
    // Each folder's path is built once and shared by the folders below it.
    std::vector<std::optional<std::string>> known(out.folders.size());
    for (folder_record& r : out.folders)
        r.path = full_path(static_cast<size_t>(r.folder_id), out.folders, dirnames, known);
    for (file_record& r : out.files) {
        const auto id = static_cast<size_t>(r.file_id);
        const std::string_view name = filenames.name(out.names, static_cast<uint32_t>(id));
        r.name_start = static_cast<uint32_t>(name.data() - out.names.data());
        r.name_size = static_cast<uint32_t>(name.size());
        // Tables are read while they begin inside a block whose length is a
        // u32, and one holds fewer than 2^30 entries: fewer than 2^31 in all.
        r.table_start = static_cast<uint32_t>(tables.starts[id]);
        r.table_size = static_cast<uint32_t>(tables.starts[id + 1] - tables.starts[id]);
    }
}

}  // namespace

parsed_vfs parse_vfs_file_with_folders(const input_file& f, name_check names) {
    parsed_vfs out;
    archive_cursor c;
    c.f = &f;
    c.names_are_utf8 = names == name_check::utf8;
    if (f.size() < sizeof vfs_magic) return out;
    if (std::memcmp(take(c, 4, "magic"), vfs_magic, sizeof vfs_magic) != 0) return out;
    out.has_magic = true;
    read_header_block(c, out);

    // Only the tables and names that records can use are kept.
    file_ids_used used = file_ids_of(out.files);
    chunk_tables tables = read_chunk_tables(c, out.chunk_table_offset, out.files.size(), used.tables);
    out.chunk_entries = std::move(tables.entries);
    c.pos = out.dictionary_offset;
    name_table filenames = names_for(out.files.size(), std::move(used.above));
    read_names(c, "num_filenames", "file name", filenames, out.names, true);
    name_table folder_names = names_for(out.folders.size(), {});
    std::vector<char> dirname_storage;
    read_names(c, "num_dir_names", "folder name", folder_names, dirname_storage);
    std::vector<std::string_view> dirnames(folder_names.dense);
    for (size_t k = 0; k < dirnames.size(); ++k)
        dirnames[k] = folder_names.name(dirname_storage, static_cast<uint32_t>(k));

    check_folder_ids(out.folders);
    uint64_t derived = 0;
    const std::vector<uint64_t> folder_path_length = measure_folder_paths(out.folders, dirnames, derived);
    check_file_records(out.files, filenames.count, tables.count, out.folders.size());
    check_derived_size(out, filenames, folder_path_length, tables, f.size(), derived);
    link_records(out, tables, filenames, dirnames);
    return out;
}

uint32_t buffer_place(uint64_t n, std::string_view what) {
    if (n > UINT32_MAX)
        throw vfs_error("the " + std::string(what) + " come to " + std::to_string(n) +
                        ", more than the 4294967295 that a file record can point into");
    return static_cast<uint32_t>(n);
}

void give_chunk_table(parsed_vfs& p, file_record& r, std::span<const int32_t> table) {
    r.table_start = buffer_place(p.chunk_entries.size(), "entries of the chunk tables");
    r.table_size = buffer_place(uint64_t(r.table_start) + table.size(), "entries of the chunk tables") - r.table_start;
    p.chunk_entries.insert(p.chunk_entries.end(), table.begin(), table.end());
}

header_fields read_header_fields(const input_file& f) {
    archive_cursor c;
    c.f = &f;
    if (f.size() < sizeof vfs_magic || std::memcmp(take(c, 4, "magic"), vfs_magic, sizeof vfs_magic) != 0)
        throw vfs_error("the file does not begin with \"VFS3\"");
    header_fields h;
    h.header_size = read_u32(c, "header_size");
    h.version = read_u32(c, "version");
    h.num_folders = read_u32(c, "num_folders");
    c.pos += folder_record_size * h.num_folders;
    h.num_files = read_u32(c, "num_files");
    c.pos += file_record_size * h.num_files;
    h.chunk_table_offset = read_u64(c, "chunk_table_offset");
    h.dictionary_offset = read_u64(c, "dictionary_offset");
    return h;
}

void append_folder_record(std::vector<std::byte>& out, const folder_record& r) {
    out.resize(out.size() + folder_record_size);
    std::byte* p = out.data() + out.size() - folder_record_size;
    store_u32(p, r.crc);
    store_i32(p + 4, r.folder_id);
    store_i32(p + 8, r.parent_id);
    store_i32(p + 12, r.first_child);
    store_i32(p + 16, r.num_children);
    store_i32(p + 20, r.unk0);
    store_i32(p + 24, r.num_files);
}

void append_file_record(std::vector<std::byte>& out, const file_record& r) {
    out.resize(out.size() + file_record_size);
    std::byte* p = out.data() + out.size() - file_record_size;
    store_u64(p, r.offset);
    store_u64(p + 8, r.cmp_size);
    store_u64(p + 16, r.unc_size);
    store_u32(p + 24, r.crc);
    store_i32(p + 28, r.file_id);
    store_i32(p + 32, r.flags);
    store_i32(p + 36, r.folder_id);
}

void append_chunk_table(std::vector<std::byte>& out, std::span<const int32_t> table) {
    const size_t start = out.size();
    out.resize(start + 4 + 4 * table.size());
    std::byte* p = out.data() + start;
    store_u32(p, static_cast<uint32_t>(4 * table.size()));
    for (const int32_t entry : table) store_i32(p += 4, entry);
}

std::vector<int32_t> stored_chunk_table(uint64_t n) {
    std::vector<int32_t> table(static_cast<size_t>(n / stored_chunk_size), -stored_chunk_size);
    if (const uint64_t r = n % stored_chunk_size; r != 0) table.push_back(-static_cast<int32_t>(r));
    return table;
}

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
