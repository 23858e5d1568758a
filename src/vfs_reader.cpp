// The reader: an archive's records, chunk tables and names, checked as
// they are read.
#include "vfs_format.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "large_tables.h"

namespace vfs {

namespace {

// Reserving for a stored count is only safe up to what the rest of the file
// could hold; a larger count ends in a truncation error while reading.
size_t plausible_count(const archive_cursor& c, uint64_t count, uint64_t min_item_size) {
    return static_cast<size_t>(std::min(count, c.bytes_left() / min_item_size));
}

}  // namespace

chunk_tables read_chunk_tables(archive_cursor& c, uint64_t chunk_table_offset, size_t num_files, size_t keep) {
    c.seek(chunk_table_offset);
    const uint32_t chunk_table_size = read_u32(c, "chunk_table_size");
    // The bound counts from the block start while the position already
    // includes the 4 bytes of chunk_table_size.
    const uint64_t bound = chunk_table_offset + chunk_table_size;
    chunk_tables tables;
    // Each table takes 4 bytes or more of the block, which the file holds.
    const size_t most = plausible_count(c, chunk_table_size, 4);
    reserve_large(tables.starts, std::min(keep, most) + 1);
    reserve_large(tables.entries, most);
    while (c.position() < bound) {
        const auto k = static_cast<int64_t>(tables.count);
        const uint64_t start = c.position();
        const uint32_t table_size = read_u32(c, "table_size of chunk table", k);
        if (table_size % 4 != 0)
            throw vfs_error(field_name("table_size of chunk table", k) + " " + at_byte(start) + " is " +
                            std::to_string(table_size) + ", not a multiple of 4");
        const std::byte* p = take(c, table_size, "entries of chunk table", k);
        if (tables.count < keep) {
            const size_t at = tables.entries.size();
            tables.entries.resize(at + table_size / 4);
            int32_t* e = tables.entries.data() + at;
            for (uint32_t i = 0; i < table_size / 4; ++i) e[i] = load_i32(p + size_t{4} * i);
            tables.starts.push_back(static_cast<uint32_t>(tables.entries.size()));
        }
        ++tables.count;
    }
    // Writers store the length of the tables alone, which puts the bound
    // exactly where a last table that is empty begins: with a table missing
    // and a table_size of 0 right there, that is the table, counted once.
    // The position is never beyond the end of the file here.
    if (c.position() == bound && tables.count < num_files && c.bytes_left() >= 4 &&
        read_u32(c, "table_size of chunk table", static_cast<int64_t>(tables.count)) == 0) {
        if (tables.count < keep) tables.starts.push_back(static_cast<uint32_t>(tables.entries.size()));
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
// Places in the storage are Place: 32 bits for the file names, whose
// places records hold in 32 bits anyway (a million names: 4 MiB less).
template <class Place>
struct name_table {
    uint32_t count = 0;            // names in the list
    size_t dense = 0;              // names kept by position
    std::vector<uint32_t> sparse;  // ids above those that records use, ascending
    std::vector<Place> starts{0};  // kept name j is storage[starts[j], starts[j + 1])

    // The view of name `id` (< count, used by a record) in storage.
    std::string_view name(const std::vector<char>& storage, uint32_t id) const {
        size_t j = id;
        if (id >= dense)
            j = dense + static_cast<size_t>(std::lower_bound(sparse.begin(), sparse.end(), id) - sparse.begin());
        return {storage.data() + starts[j], static_cast<size_t>(starts[j + 1] - starts[j])};
    }
};

// The names' table for ids 0 to dense_limit-1 and the `used` ids above.
template <class Place>
name_table<Place> names_for(size_t dense_limit, std::vector<uint32_t> used) {
    name_table<Place> t;
    t.dense = dense_limit;
    std::erase_if(used, [&](uint32_t id) { return id < dense_limit; });
    if (!std::is_sorted(used.begin(), used.end())) std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    t.sparse = std::move(used);
    return t;
}

// Reads one list: its count, then every name; the kept ones are appended
// to storage. Places of 32 bits hold no more than 2^32 - 1 bytes of names:
// beyond that the list is refused (records hold the places of file names
// in 32 bits).
template <class Place>
void read_names(archive_cursor& c, std::string_view count_name, std::string_view item, name_table<Place>& t,
                std::vector<char>& storage) {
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
        if constexpr (sizeof(Place) < sizeof(uint64_t))
            buffer_place(uint64_t(storage.size()) + name.size(), "bytes of the file names that the file records use");
        storage.insert(storage.end(), name.begin(), name.end());
        t.starts.push_back(static_cast<Place>(storage.size()));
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
    return add_capped(floor,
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
            [](uint64_t parent, std::string_view name) { return add_capped(parent, 1 + uint64_t(name.size())); });
        derived = add_capped(derived, lengths[k]);
    }
    for (const std::optional<uint64_t>& n : path_length)
        if (n) derived = add_capped(derived, *n);
    return lengths;
}

}  // namespace

namespace {

// The checks a folder record k of num_folders can pass on its own, made
// as it is read: a header whose count claims far more records than the
// file holds (a damaged count over a sparse file of zeros) stops at the
// first record that cannot be one, before memory is taken for the rest.
void check_folder_record(const folder_record& r, size_t k, size_t num_folders) {
    const auto record = [&] { return "folder record " + std::to_string(k); };
    if (r.folder_id < 0 || static_cast<size_t>(r.folder_id) >= num_folders)
        throw vfs_error(record() + " has folder_id " + std::to_string(r.folder_id) + ", but there are " +
                        std::to_string(num_folders) + " folders");
    if (r.parent_id >= 0 && static_cast<size_t>(r.parent_id) >= num_folders)
        throw vfs_error(record() + " has parent_id " + std::to_string(r.parent_id) + ", but there are " +
                        std::to_string(num_folders) + " folders");
    if (r.parent_id >= 0 && static_cast<size_t>(r.parent_id) == k)
        throw vfs_error("the parent_id links from folder record " + std::to_string(k) + " never reach a root");
}

// The file_ids met so far, to refuse one met twice as soon as it is read
// (a run of zeros gives every record file_id 0). One bit each, grown as the
// ids come, for the ids below the number of records that the file can hold
// (`most`): a header that claims more is cut short before its records end,
// and a large id alone must not take memory for the ids below it.
class file_ids_seen {
public:
    file_ids_seen(size_t num_files, size_t most) : num_files_(num_files), tracked_(std::min(num_files, most)) {}

    void note(int32_t id, size_t k) {
        if (id < 0 || static_cast<size_t>(id) >= tracked_) return;  // the later checks name these
        const size_t word = static_cast<size_t>(id) / 64;
        if (word >= words_.size()) words_.resize(std::min((tracked_ + 63) / 64, std::max(word + 1, 2 * words_.size())));
        const uint64_t bit = uint64_t(1) << (static_cast<size_t>(id) % 64);
        if (words_[word] & bit)
            throw vfs_error("file record " + std::to_string(k) + " has file_id " + std::to_string(id) +
                            ", which an earlier file record has; the " + std::to_string(num_files_) +
                            " file records must have the file_ids 0 to " + std::to_string(num_files_ - 1) +
                            ", each once");
        words_[word] |= bit;
    }

private:
    size_t num_files_;
    size_t tracked_;
    std::vector<uint64_t> words_;
};

// What the file records use of the chunk tables and the file names: the
// tables up to the highest file_id, and the names by position up to the
// number of records and, above that, those of the ids used there.
struct file_ids_used {
    size_t tables = 0;
    std::vector<uint32_t> above;

    void note(int32_t file_id, size_t num_files) {
        if (file_id < 0) return;
        const auto id = static_cast<size_t>(file_id);
        tables = std::max(tables, id + 1);
        if (id >= num_files) above.push_back(static_cast<uint32_t>(id));
    }
};

// The header block's fields and records, up to file_block_offset. Each
// record is checked as it is read, and memory grows with the records read.
// Returns what the file records use of the tables and names.
file_ids_used read_header_block(archive_cursor& c, parsed_vfs& out) {
    out.header_size = read_u32(c, "header_size");
    out.version = read_u32(c, "version");
    const uint32_t num_folders = read_u32(c, "num_folders");
    const size_t most_folders = plausible_count(c, num_folders, folder_record_size);
    for (uint32_t k = 0; k < num_folders; ++k) {
        folder_record r;
        decode_fields<folder_fields>(r, take(c, folder_record_size, "folder record", static_cast<int64_t>(k)));
        check_folder_record(r, k, num_folders);
        make_room(out.folders, 1, most_folders);
        out.folders.push_back(r);
    }
    const uint32_t num_files = read_u32(c, "num_files");
    const size_t most_files = plausible_count(c, num_files, file_record_size);
    file_ids_seen ids(num_files, most_files);
    file_ids_used used;
    for (uint32_t k = 0; k < num_files;) {
        // As many records as the file holds, up to a window's worth, in one
        // take; a record that the file does not hold whole fails on its own.
        const uint64_t whole = c.bytes_left() / file_record_size;
        const uint32_t m = static_cast<uint32_t>(std::max<uint64_t>(
            1, std::min<uint64_t>({num_files - k, whole, archive_cursor::window_size / file_record_size})));
        const std::byte* p = take(c, m * file_record_size, "file record", k);
        make_room(out.files, m, most_files);
        for (const uint32_t end = k + m; k < end; ++k, p += file_record_size) {
            decode_fields<file_fields>(out.files.emplace_back(), p);
            ids.note(out.files.back().file_id, k);
            used.note(out.files.back().file_id, num_files);
        }
    }
    out.chunk_table_offset = read_u64(c, "chunk_table_offset");
    out.dictionary_offset = read_u64(c, "dictionary_offset");
    out.file_block_offset = round_up_align(c.position());
    return used;
}

// Gives the record its chunk table, number file_id of those read.
void give_table(file_record& r, const chunk_tables& tables) {
    const auto id = static_cast<size_t>(r.file_id);
    r.table_start = tables.starts[id];
    r.table_size = tables.starts[id + 1] - tables.starts[id];
}

// The one pass over the file records once the tables and names are read:
// each record is checked against them (the first one at fault is named),
// what its name, folder path and chunk table stand for is added to
// `derived` (see derived_data_limit), and it is given its table and, where
// names are kept, its name.
void check_and_link_files(parsed_vfs& out, const name_table<uint32_t>& filenames, const chunk_tables& tables,
                          const std::vector<uint64_t>& folder_path_length, bool names_kept, uint64_t& derived) {
    const size_t num_folders = out.folders.size();
    for (size_t k = 0; k < out.files.size(); ++k) {
        file_record& r = out.files[k];
        const auto rec = [k] { return "file record " + std::to_string(k); };
        if (r.file_id < 0 || static_cast<size_t>(r.file_id) >= filenames.count)
            throw vfs_error(rec() + " has file_id " + std::to_string(r.file_id) + ", but there are " +
                            std::to_string(filenames.count) + " file names");
        if (static_cast<uint64_t>(r.file_id) >= tables.count)
            throw vfs_error(rec() + " has file_id " + std::to_string(r.file_id) + ", but only " +
                            std::to_string(tables.count) + " chunk tables were read");
        if (r.folder_id < 0 || static_cast<size_t>(r.folder_id) >= num_folders)
            throw vfs_error(rec() + " has folder_id " + std::to_string(r.folder_id) + ", but there are " +
                            std::to_string(num_folders) + " folders");
        const std::string_view name = filenames.name(out.names, static_cast<uint32_t>(r.file_id));
        give_table(r, tables);
        derived = add_capped(derived, name.size());
        derived = add_capped(derived, folder_path_length[static_cast<size_t>(r.folder_id)]);
        derived = add_capped(derived, 4 * uint64_t(r.table_size));
        if (!names_kept) continue;
        r.name_start = static_cast<uint32_t>(name.data() - out.names.data());
        r.name_size = static_cast<uint32_t>(name.size());
    }
}

// Refuses records that stand for far more than they are made of (see
// derived_data_limit): `derived` holds what the folder paths and the file
// records stand for.
void check_derived_size(const parsed_vfs& p, const chunk_tables& tables, uint64_t file_size, uint64_t derived) {
    uint64_t basis = header_fields_size(p.folders.size(), p.files.size()) + (file_size - p.dictionary_offset);
    // The first num_files tables that were kept, 4 bytes of table_size each and their entries.
    const size_t first = std::min(p.files.size(), tables.starts.size() - 1);
    basis = add_capped(basis, 4 * uint64_t(first) + 4 * uint64_t(tables.starts[first]));
    if (const uint64_t limit = derived_data_limit(basis); derived > limit)
        throw vfs_error("the folder and file records would take " +
                        (derived == UINT64_MAX ? std::string("more than 2^64") : std::to_string(derived)) +
                        " bytes of memory for their paths, names and chunk tables, more than the " +
                        std::to_string(limit) + " bytes allowed for records and names of this size");
}

}  // namespace

parsed_vfs parse_vfs_file_with_folders(const input_file& f, name_check names) {
    parsed_vfs out;
    archive_cursor c(f, names == name_check::utf8);
    if (f.size() < sizeof vfs_magic) return out;
    if (std::memcmp(take(c, 4, "magic"), vfs_magic, sizeof vfs_magic) != 0) return out;
    out.has_magic = true;
    // Only the tables and names that records can use are kept.
    file_ids_used used = read_header_block(c, out);
    chunk_tables tables = read_chunk_tables(c, out.chunk_table_offset, out.files.size(), used.tables);
    out.chunk_entries = std::move(tables.entries);
    c.seek(out.dictionary_offset);
    name_table<uint32_t> filenames = names_for<uint32_t>(out.files.size(), std::move(used.above));
    read_names(c, "num_filenames", "file name", filenames, out.names);
    name_table<uint64_t> folder_names = names_for<uint64_t>(out.folders.size(), {});
    std::vector<char> dirname_storage;
    read_names(c, "num_dir_names", "folder name", folder_names, dirname_storage);
    std::vector<std::string_view> dirnames(folder_names.dense);
    for (size_t k = 0; k < dirnames.size(); ++k)
        dirnames[k] = folder_names.name(dirname_storage, static_cast<uint32_t>(k));

    uint64_t derived = 0;
    const std::vector<uint64_t> folder_path_length = measure_folder_paths(out.folders, dirnames, derived);
    const bool names_kept = names != name_check::not_kept;
    check_and_link_files(out, filenames, tables, folder_path_length, names_kept, derived);
    check_derived_size(out, tables, f.size(), derived);
    // No record points into the names that are not kept: they go.
    if (!names_kept) {
        out.names = {};
        return out;
    }
    // Each folder's path is built once and shared by the folders below it.
    std::vector<std::optional<std::string>> known(out.folders.size());
    for (folder_record& r : out.folders)
        r.path = full_path(static_cast<size_t>(r.folder_id), out.folders, dirnames, known);
    return out;
}

}  // namespace vfs
