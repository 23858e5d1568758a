#include "vfs_rebuild.h"

#include "large_tables.h"
#include "stored_data_writer.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <numeric>
#include <stdexcept>
#include <string>


namespace vfs {

std::vector<int32_t> stored_chunk_table(uint64_t n) {
    std::vector<int32_t> table(static_cast<size_t>(n / stored_chunk_size), -stored_chunk_size);
    if (const uint64_t r = n % stored_chunk_size; r != 0) table.push_back(-static_cast<int32_t>(r));
    return table;
}

bool stored_data_inside(const file_record& r, uint64_t file_size) {
    const bool wrapped = r.true_offset < r.offset;
    return !wrapped && r.true_offset <= file_size && r.cmp_size <= file_size - r.true_offset;
}

vfs_error stored_data_outside_error(const file_record& r, uint64_t file_size, std::string_view file_noun) {
    return vfs_error("the stored data of file record " + std::to_string(r.i) + " (\"" + inner_path(r) + "\"), " +
                     std::to_string(r.cmp_size) + " bytes at byte " + std::to_string(r.true_offset) +
                     ", runs past the end of the " + std::string(file_noun) + " (" + std::to_string(file_size) +
                     " bytes)");
}

vfs_error not_vfs3_error(std::string_view file_noun) {
    return vfs_error("the " + std::string(file_noun) + " is not a VFS3 archive (it does not begin with \"VFS3\")");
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

namespace {

// A record's place in group order, as one compact key: sorting these
// compares values next to each other instead of records far apart.
struct group_key {
    uint64_t offset;
    uint64_t unc_size;
    size_t k;
    bool operator<(const group_key& o) const {
        if (offset != o.offset) return offset < o.offset;
        if (unc_size != o.unc_size) return unc_size < o.unc_size;
        return k < o.k;
    }
};

}  // namespace

namespace {

// Where each group begins in `order` (group order), found from the records
// in that order: `key(j)` gives the (offset, unc_size) of position j.
template <class Key>
std::vector<uint32_t> starts_of_groups(size_t n, Key key) {
    std::vector<uint32_t> starts;
    for (size_t j = 0; j < n; ++j)
        if (j == 0 || key(j) != key(j - 1)) starts.push_back(static_cast<uint32_t>(j));
    starts.push_back(static_cast<uint32_t>(n));
    return starts;
}

}  // namespace

record_groups group_records(const std::vector<file_record>& files) {
    record_groups g;
    g.order = large_vector<uint32_t>(files.size());
    std::iota(g.order.begin(), g.order.end(), uint32_t(0));
    // Records usually stand in the order of their data already (the tool
    // writes them so): then there is nothing to sort.
    const auto key_at = [&](size_t k) { return std::pair(files[k].offset, files[k].unc_size); };
    size_t k = 1;
    while (k < files.size() && key_at(k - 1) <= key_at(k)) ++k;
    if (k >= files.size()) {
        g.starts = starts_of_groups(files.size(), key_at);
        return g;
    }
    std::vector<group_key> keys = large_vector<group_key>(files.size());
    for (size_t j = 0; j < files.size(); ++j) keys[j] = {files[j].offset, files[j].unc_size, j};
    std::sort(keys.begin(), keys.end());
    for (size_t j = 0; j < keys.size(); ++j) g.order[j] = static_cast<uint32_t>(keys[j].k);
    g.starts = starts_of_groups(keys.size(), [&](size_t j) { return std::pair(keys[j].offset, keys[j].unc_size); });
    return g;
}

std::vector<size_t> group_order(const std::vector<file_record>& files) {
    const record_groups g = group_records(files);
    return {g.order.begin(), g.order.end()};
}

size_t group_end(const std::vector<file_record>& files, const std::vector<size_t>& order, size_t g) {
    size_t end = g + 1;
    while (end < order.size() && files[order[end]].offset == files[order[g]].offset &&
           files[order[end]].unc_size == files[order[g]].unc_size)
        ++end;
    return end;
}


namespace {

// What the copy of the kept data amounts to when every record is kept:
// the new block's length (each group's copy, rounded up to 16; stored data
// that lies outside the backup is left out, its group fails when it is
// reached), and where the pieces that go by the kernel begin in the backup
// (the writer's reads of small pieces stop there).
struct kept_data_plan {
    uint64_t size = 0;
    std::vector<uint64_t> large_starts;
};

kept_data_plan plan_kept_data(const std::vector<file_record>& files, const record_groups& groups,
                              uint64_t backup_size) {
    const uint64_t large = stored_data_limits{}.small_run;
    kept_data_plan plan;
    for (size_t j = 0; j + 1 < groups.starts.size(); ++j) {
        const file_record& first = files[groups.order[groups.starts[j]]];
        if (stored_data_inside(first, backup_size)) plan.size += round_up_align(first.cmp_size);
        if (first.cmp_size >= large) plan.large_starts.push_back(first.true_offset);
    }
    // Already ascending, but for records whose data wraps around.
    std::sort(plan.large_starts.begin(), plan.large_starts.end());
    return plan;
}

// The wording of the rebuild's failures, by kind. The front end puts the
// archive's name in front of each; the file at fault is named here.

// The backup named as the messages name it: the front end names the
// archive, but the bytes at fault are the backup's.
std::string backup_noun(std::string_view vfs_filename) { return "backup \"" + backup_name_for(vfs_filename) + "\""; }

// The backup's contents break the format.
vfs_error damaged_backup(std::string_view vfs_filename, std::string_view what) {
    return vfs_error("the " + backup_noun(vfs_filename) + " is damaged: " + std::string(what));
}

// The backup cannot be opened, or a read of it failed.
vfs_error unopenable_backup(std::string_view what) { return vfs_error("cannot open the backup: " + std::string(what)); }
vfs_error unreadable_backup(std::string_view vfs_filename, std::string_view what) {
    return vfs_error("the " + backup_noun(vfs_filename) + ": " + std::string(what));
}

// Failures while writing the new archive (file_write_error) pass through
// unchanged: they name the file written, and the front end says what became
// of the archive.

constexpr size_t prefetch_distance = 8;

inline void prefetch([[maybe_unused]] const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
    __builtin_prefetch(static_cast<const char*>(p) + 64);
#endif
}

// Divides the records of one group into kept and replaced records, in list
// order: a record is replaced when a file is at its replacement path.
// Unsafe paths are reported and kept without being looked up.
void divide_group(const std::vector<file_record>& all_files, std::span<const uint32_t> group,
                  const std::vector<record_kind>& kinds, std::vector<size_t>& to_skip, std::vector<size_t>& to_replace,
                  const rebuild_reporter& report) {
    to_skip.clear();
    to_replace.clear();
    for (const uint32_t k : group) {
        const file_record& r = all_files[k];
        if (kinds[k] == record_kind::unsafe) {
            if (report) report({.what = rebuild_event::kind::unsafe_path, .record = &r});
            to_skip.push_back(k);
        } else if (kinds[k] == record_kind::replaced) {
            to_replace.push_back(k);
        } else {
            to_skip.push_back(k);
        }
    }
}

}  // namespace

uint64_t store_replacement_file(const input_file& replacement, std::string_view path, output_file& out, uint64_t to) {
    uint64_t copied = 0;
    try {
        copied = copy_whole_file(replacement, out, to);
    } catch (const file_write_error&) {
        throw;
    } catch (const std::exception& e) {
        throw unreadable_replacement_error("\"" + std::string(path) + "\": " + e.what());
    }
    // A file that another program writes while it is copied would be stored
    // half old, half new, or cut short: the size seen when the file was
    // opened must be what was copied.
    if (copied < replacement.size())
        throw unreadable_replacement_error("\"" + std::string(path) + "\": the file ended at byte " +
                                           std::to_string(copied) + " while reading " +
                                           std::to_string(replacement.size()) + " bytes at byte 0");
    if (copied > replacement.size())
        throw unreadable_replacement_error("\"" + std::string(path) + "\": the file grew past its " +
                                           std::to_string(replacement.size()) + " bytes while it was read");
    return copied;
}

namespace {

// Copies a replacement file to `to` of the new file; returns its length.
uint64_t store_replacement(const std::string& path, output_file& out, uint64_t to) {
    input_file replacement;
    try {
        replacement = open_input_file(path_from_utf8(path));
    } catch (const std::exception& e) {
        throw unreadable_replacement_error(e.what());
    }
    return store_replacement_file(replacement, path, out, to);
}

// The bytes that building the data block moves, for the progress line: the
// copy of every group that keeps a record, and every replacement file (as
// large as it is now; one that cannot be read counts as empty, and its
// store then fails).
uint64_t data_to_move(const input_file& f, const std::vector<file_record>& all_files, const record_groups& groups,
                      const std::vector<record_kind>& kinds, const std::string& base_folder) {
    uint64_t total = 0;
    std::vector<size_t> to_skip, to_replace;
    for (size_t j = 0; j + 1 < groups.starts.size(); ++j) {
        const std::span<const uint32_t> group(groups.order.data() + groups.starts[j],
                                              groups.starts[j + 1] - groups.starts[j]);
        divide_group(all_files, group, kinds, to_skip, to_replace, {});
        if (!to_skip.empty() && stored_data_inside(all_files[to_skip.front()], f.size()))
            total += all_files[to_skip.front()].cmp_size;
        for (const size_t k : to_replace) {
            std::error_code ec;
            const uintmax_t size =
                std::filesystem::file_size(path_from_utf8(base_folder + inner_path(all_files[k])), ec);
            if (!ec) total += size;
        }
    }
    return total;
}

}  // namespace

uint64_t build_data_block(const input_file& f, std::vector<file_record>& all_files, const std::string& base_folder,
                          output_file& out, uint64_t file_block_offset, const record_groups& groups,
                          replaced_tables& new_tables, std::string_view vfs_filename, const rebuild_reporter& report) {
    const auto tell = [&](const rebuild_event& e) {
        if (report) report(e);
    };
    // Groups with one offset and several unc_size values each get a copy of
    // the same bytes, and a lying header can make thousands of groups copy
    // the whole backup: more than twice the backup (and a margin for small
    // archives) is refused before anything is written.
    kept_data_plan plan = plan_kept_data(all_files, groups, f.size());
    const uint64_t kept_data = plan.size;
    if (kept_data > 2 * f.size() + (uint64_t(64) << 20))
        throw damaged_backup(vfs_filename, "the stored data that its file records point to overlaps so much that the "
                                           "new data block would take " +
                                               std::to_string(kept_data) + " bytes, more than twice its " +
                                               std::to_string(f.size()) + " bytes");
    tell({.what = rebuild_event::kind::step,
          .line = "Rebuilding binary blob while replacing files, this takes some time..."});

    // Progress counts the backup's bytes copied and the replacement files'
    // bytes.
    const std::vector<record_kind> kinds = classify_records(all_files, base_folder);
    const uint64_t to_move = report ? data_to_move(f, all_files, groups, kinds, base_folder) : 0;
    uint64_t replaced_bytes = 0;
    stored_data_writer writer = make_stored_data_writer(f, out, std::move(plan.large_starts));
    writer.on_copied = [&](uint64_t copied) {
        tell({.what = rebuild_event::kind::bytes_done,
              .done = std::min(copied + replaced_bytes, to_move),
              .total = to_move});
    };
    writer.on_copied(0);

    // The block's length so far: every piece starts on a multiple of 16, and
    // the bytes up to it stay zero.
    uint64_t length = 0;
    std::vector<size_t> to_skip, to_replace;
    for (size_t j = 0; j + 1 < groups.starts.size(); ++j) {
        // Groups visit the records in the order of their data, which can be
        // any order in memory: fetch a record some groups ahead.
        if (j + prefetch_distance + 1 < groups.starts.size())
            prefetch(&all_files[groups.order[groups.starts[j + prefetch_distance]]]);
        const std::span<const uint32_t> group(groups.order.data() + groups.starts[j],
                                              groups.starts[j + 1] - groups.starts[j]);
        divide_group(all_files, group, kinds, to_skip, to_replace, report);
        if (!to_skip.empty()) {
            const file_record& first = all_files[to_skip.front()];
            if (!stored_data_inside(first, f.size()))
                throw stored_data_outside_error(first, f.size(), backup_noun(vfs_filename));
            add_stored_piece(writer, first.true_offset, file_block_offset + length, first.cmp_size);
            for (const size_t k : to_skip) all_files[k].offset = length;
            length = round_up_align(length + first.cmp_size);
        }
        for (const size_t k : to_replace) {
            file_record& r = all_files[k];
            tell({.what = rebuild_event::kind::replacing, .record = &r});
            flush_stored_data(writer);
            const uint64_t n = store_replacement(base_folder + inner_path(r), out, file_block_offset + length);
            r.offset = length;
            r.cmp_size = n;
            r.unc_size = n;
            r.chunk_table = new_tables.emplace_back(stored_chunk_table(n));
            length = round_up_align(length + n);
            replaced_bytes += n;
            writer.on_copied(writer.copied);
        }
    }
    flush_stored_data(writer);
    tell({.what = rebuild_event::kind::bytes_done, .done = to_move, .total = to_move});
    return length;
}

namespace {

constexpr size_t encode_part_size = size_t(1) << 20;

// Writes the chunk-table block at pos: u32 chunk_table_size, the length of
// the tables alone, then every record's table in file_id order. Encoded in
// parts, so that memory holds a part, not the block.
uint64_t write_chunk_table_block(output_file& out, uint64_t pos, const std::vector<file_record>& all_files) {
    const size_t n = all_files.size();
    const std::vector<size_t> file_i_by_id = file_positions_by_id(all_files);
    uint64_t tables_size = 0;
    for (size_t id = 0; id < n; ++id) tables_size += 4 + 4 * uint64_t(all_files[file_i_by_id[id]].chunk_table.size());
    if (tables_size > UINT32_MAX)
        throw vfs_error("the chunk tables would take " + std::to_string(tables_size) +
                        " bytes, more than the chunk-table block can hold (4294967295)");
    std::vector<std::byte> part(4);
    store_u32(part.data(), static_cast<uint32_t>(tables_size));
    uint64_t written = 0;
    for (size_t id = 0; id < n; ++id) {
        append_chunk_table(part, all_files[file_i_by_id[id]].chunk_table);
        if (part.size() >= encode_part_size) {
            write_at(out, pos + written, part);
            written += part.size();
            part.clear();
        }
    }
    write_at(out, pos + written, part);
    return 4 + tables_size;
}

// Writes the header block at 0: its fixed part and the folder records
// encoded whole, the file records in parts, so that memory holds a part and
// not 40 bytes for every record.
void write_header_block(output_file& out, const std::vector<folder_record>& folders,
                        const std::vector<file_record>& files, uint64_t chunk_table_offset,
                        uint64_t dictionary_offset) {
    const std::vector<file_record> none;
    std::vector<std::byte> part = encode_header_block(folders, none, 0, 0);
    // Without file records the block ends in num_files (0), the two
    // positions and the alignment: put the file records in between.
    part.resize(static_cast<size_t>(header_fields_size(folders.size(), 0) - 16));
    store_u32(part.data() + part.size() - 4, static_cast<uint32_t>(files.size()));
    uint64_t pos = 0;
    for (const file_record& r : files) {
        append_file_record(part, r);
        if (part.size() >= encode_part_size) {
            write_at(out, pos, part);
            pos += part.size();
            part.clear();
        }
    }
    const size_t end = part.size();
    part.resize(end + 16);
    store_u64(part.data() + end, chunk_table_offset);
    store_u64(part.data() + end + 8, dictionary_offset);
    part.resize(static_cast<size_t>(round_up_align(pos + part.size()) - pos));  // zero bytes up to a multiple of 16
    write_at(out, pos, part);
}

}  // namespace

namespace {

// The backup's records, or the failure that names what is wrong with them.
parsed_vfs parse_backup(const input_file& backup, std::string_view vfs_filename) {
    parsed_vfs parsed;
    try {
        parsed = parse_vfs_file_with_folders(backup);
    } catch (const vfs_error& e) {
        throw damaged_backup(vfs_filename, e.what());
    }
    if (!parsed.has_magic) throw not_vfs3_error(backup_noun(vfs_filename));
    return parsed;
}

// Writes the new archive from the backup's records, which take their new
// places on the way.
void rebuild_from_records(const input_file& backup, parsed_vfs& parsed, std::string_view vfs_filename, output_file& out,
                          const rebuild_reporter& report) {
    std::vector<file_record>& all_files = parsed.files;
    const std::string base_folder = replacement_folder_for(vfs_filename);
    for (size_t k = 0; k < all_files.size(); ++k) all_files[k].i = k;

    // The header's length follows from the counts alone, so the data block
    // is written at its final place first and the header last.
    const uint64_t header_size = round_up_align(header_fields_size(parsed.folders.size(), all_files.size()));
    replaced_tables new_tables;
    const uint64_t data_size = build_data_block(backup, all_files, base_folder, out, header_size,
                                                group_records(all_files), new_tables, vfs_filename, report);
    if (report) report({.what = rebuild_event::kind::step, .line = "Rebuilding file tables..."});

    const uint64_t new_chunk_table_offset = header_size + data_size;
    uint64_t chunk_block_size = 0;
    try {
        chunk_block_size = write_chunk_table_block(out, new_chunk_table_offset, all_files);
    } catch (const vfs_error& e) {
        throw damaged_backup(vfs_filename, e.what());
    }
    const std::string archive_line = "Rebuilding " + std::string(vfs_filename) + "...";
    if (report) report({.what = rebuild_event::kind::step, .line = archive_line});

    const uint64_t new_dictionary_offset = new_chunk_table_offset + chunk_block_size;
    copy_range(backup, parsed.dictionary_offset, out, new_dictionary_offset, backup.size() - parsed.dictionary_offset);
    write_header_block(out, parsed.folders, all_files, new_chunk_table_offset, new_dictionary_offset);
}

}  // namespace

void rebuild_into(const input_file& backup, std::string_view vfs_filename, output_file& out,
                  const rebuild_reporter& report) {
    parsed_vfs parsed = parse_backup(backup, vfs_filename);
    rebuild_from_records(backup, parsed, vfs_filename, out, report);
}

std::vector<std::byte> rebuild_image(const input_file& backup, std::string_view vfs_filename,
                                     const rebuild_reporter& report) {
    std::vector<std::byte> image;
    output_file out = memory_output_file(image);
    rebuild_into(backup, vfs_filename, out, report);
    return image;
}

backup_archive read_backup(std::string_view vfs_filename) {
    const std::string backup_name = backup_name_for(vfs_filename);
    backup_archive backup;
    try {
        backup.file = open_input_file(path_from_utf8(backup_name));
    } catch (const std::exception& e) {
        throw unopenable_backup(e.what());
    }
    try {
        backup.records = parse_backup(backup.file, vfs_filename);
    } catch (const file_read_error& e) {
        throw unreadable_backup(vfs_filename, e.what());
    }
    return backup;
}

void rebuild_vfs(backup_archive& backup, std::string_view vfs_filename, output_file& out,
                 const rebuild_reporter& report) {
    try {
        rebuild_from_records(backup.file, backup.records, vfs_filename, out, report);
    } catch (const file_read_error& e) {
        throw unreadable_backup(vfs_filename, e.what());
    }
}

void rebuild_vfs(std::string_view vfs_filename, output_file& out, const rebuild_reporter& report) {
    backup_archive backup = read_backup(vfs_filename);
    rebuild_vfs(backup, vfs_filename, out, report);
}

}  // namespace vfs
