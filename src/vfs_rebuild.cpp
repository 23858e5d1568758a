#include "vfs_rebuild.h"

#include "stored_data_writer.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <stdexcept>
#include <string>


namespace vfs {

std::vector<int32_t> stored_chunk_table(uint64_t n) {
    std::vector<int32_t> table(static_cast<size_t>(n / stored_chunk_size), -stored_chunk_size);
    if (const uint64_t r = n % stored_chunk_size; r != 0) table.push_back(-static_cast<int32_t>(r));
    return table;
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

void check_records_sound(const std::vector<file_record>& files, const rebuild_plan& plan, uint64_t file_size,
                         std::string_view file_noun, const std::function<void(size_t group)>& each_group) {
    for (size_t j = 0; j < group_count(plan); ++j) {
        if (const uint32_t copy = plan.copy_from[j]; copy != no_copy && !stored_data_inside(files[copy], file_size))
            throw stored_data_outside_error(files[copy], file_size, file_noun);
        if (each_group) each_group(j);
    }
    file_positions_by_id(files);
}

rebuild_plan plan_keeping_all(const std::vector<file_record>& files, uint64_t file_size) {
    rebuild_plan plan;
    plan.kinds.assign(files.size(), record_kind::kept);
    plan.groups = group_records(files);
    decide_copies(plan, files, file_size, UINT64_MAX);
    return plan;
}

namespace {

// The wording of the rebuild's failures, by kind. The front end puts the
// archive's name in front of each; the file at fault is named here.

// The backup named as the messages name it: the front end names the
// archive, but the bytes at fault are the backup's.
// On an archive's first run the file read is the archive itself.
std::string backup_noun(const rebuild_request& request) {
    return request.backup == request.archive ? "archive" : "backup \"" + request.backup + "\"";
}

// The backup's contents break the format.
vfs_error damaged_backup(const rebuild_request& request, std::string_view what) {
    return vfs_error("the " + backup_noun(request) + " is damaged: " + std::string(what));
}

// The backup cannot be opened, or a read of it failed.
vfs_error unopenable_backup(std::string_view what) { return vfs_error("cannot open the backup: " + std::string(what)); }
vfs_error unreadable_backup(const rebuild_request& request, std::string_view what) {
    return vfs_error("the " + backup_noun(request) + ": " + std::string(what));
}

// Failures while writing the new archive (file_write_error) pass through
// unchanged: they name the file written, and the front end says what became
// of the archive.

}  // namespace

uint64_t store_replacement_file(const input_file& replacement, std::string_view path, output_file& out, uint64_t to,
                                const std::function<void(uint64_t done)>& on_part) {
    uint64_t copied = 0;
    try {
        copied = copy_whole_file(replacement, out, to, on_part);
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
uint64_t store_replacement(const std::string& path, output_file& out, uint64_t to,
                           const std::function<void(uint64_t done)>& on_part) {
    input_file replacement;
    try {
        replacement = open_input_file(path_from_utf8(path));
    } catch (const std::exception& e) {
        throw unreadable_replacement_error(e.what());
    }
    return store_replacement_file(replacement, path, out, to, on_part);
}

// The replacement files' bytes, for progress: each as large as it is now;
// one that cannot be read counts as empty, and its store then fails.
uint64_t replacement_bytes(const std::vector<file_record>& all_files, const rebuild_plan& plan,
                           const std::string& replacement_folder) {
    uint64_t total = 0;
    for (size_t k = 0; k < all_files.size(); ++k) {
        if (plan.kinds[k] != record_kind::replaced) continue;
        std::error_code ec;
        const uintmax_t size =
            std::filesystem::file_size(path_from_utf8(replacement_folder + inner_path(all_files[k])), ec);
        if (!ec) total += size;
    }
    return total;
}

// Stores the replacement files of a group's replaced records from `length`
// of the block on; returns the block's length after them.
uint64_t store_replaced(const rebuild_io& io, std::vector<file_record>& all_files, const rebuild_plan& plan,
                        std::span<const uint32_t> group, uint64_t file_block_offset, uint64_t length,
                        stored_data_writer& writer, replaced_tables& new_tables, uint64_t& replaced_bytes) {
    for (const uint32_t k : group) {
        if (plan.kinds[k] != record_kind::replaced) continue;
        file_record& r = all_files[k];
        if (io.report) io.report({.what = rebuild_event::kind::replacing, .record = &r});
        flush_stored_data(writer);
        // Progress moves while a large file is copied, too.
        uint64_t counted = 0;
        const auto on_part = [&](uint64_t done) {
            replaced_bytes += done - counted;
            counted = done;
            writer.on_copied(writer.copied);
        };
        const uint64_t n = store_replacement(io.request.replacement_folder + inner_path(r), io.out,
                                             file_block_offset + length, on_part);
        replaced_bytes -= counted;
        r.offset = length;
        r.cmp_size = n;
        r.unc_size = n;
        r.chunk_table = new_tables.emplace_back(stored_chunk_table(n));
        length = round_up_align(length + n);
        replaced_bytes += n;
        writer.on_copied(writer.copied);
    }
    return length;
}

}  // namespace

uint64_t build_data_block(const rebuild_io& io, std::vector<file_record>& all_files, rebuild_plan& plan,
                          uint64_t file_block_offset, replaced_tables& new_tables) {
    const input_file& f = io.backup;
    const auto tell = [&](const rebuild_event& e) {
        if (io.report) io.report(e);
    };
    if (plan.kept_block > 2 * f.size() + (uint64_t(64) << 20))
        throw damaged_backup(io.request, "the stored data that its file records point to overlaps so much that the "
                                         "new data block would take " +
                                             std::to_string(plan.kept_block) + " bytes, more than twice its " +
                                             std::to_string(f.size()) + " bytes");
    tell({.what = rebuild_event::kind::step,
          .line = "Rebuilding binary blob while replacing files, this takes some time..."});

    // Progress counts the backup's bytes copied and the replacement files'
    // bytes.
    const uint64_t to_move =
        io.report ? plan.copied_bytes + replacement_bytes(all_files, plan, io.request.replacement_folder) : 0;
    uint64_t replaced_bytes = 0;
    stored_data_writer writer = make_stored_data_writer(f, io.out, plan.large_starts);
    writer.on_copied = [&](uint64_t copied) {
        tell({.what = rebuild_event::kind::bytes_done,
              .done = std::min(copied + replaced_bytes, to_move),
              .total = to_move});
    };
    writer.on_copied(0);

    // The block's length so far: every piece starts on a multiple of 16, and
    // the bytes up to it stay zero. Where the plan keeps the groups' copies,
    // each group's place in the block takes the place of its copy's
    // position in the backup, once copied, and gives the records their new
    // offsets afterwards, in list order; elsewhere the walk through the
    // groups is one through the records, which take them on the way.
    uint64_t length = 0;
    for (size_t j = 0; j < group_count(plan); ++j) {
        const std::span<const uint32_t> group = group_at(plan, j);
        const bool visit = plan.not_all_kept[j];
        if (io.report && visit)
            for (const uint32_t k : group)
                if (plan.kinds[k] == record_kind::unsafe)
                    io.report({.what = rebuild_event::kind::unsafe_path, .record = &all_files[k]});
        if (plan.copy_from[j] != no_copy) {
            const group_copy copy = copy_of_group(plan, all_files, j, f.size());
            if (copy.from == outside_backup)
                throw stored_data_outside_error(all_files[plan.copy_from[j]], f.size(), backup_noun(io.request));
            add_stored_piece(writer, copy.from, file_block_offset + length, copy.n);
            if (!plan.copies.empty())
                plan.copies[j].from = length;
            else
                for (const uint32_t k : group)
                    if (plan.kinds[k] != record_kind::replaced) all_files[k].offset = length;
            length = round_up_align(length + copy.n);
        }
        if (visit)
            length = store_replaced(io, all_files, plan, group, file_block_offset, length, writer, new_tables,
                                    replaced_bytes);
    }
    if (!plan.copies.empty())
        for (size_t k = 0; k < all_files.size(); ++k)
            if (plan.kinds[k] != record_kind::replaced) all_files[k].offset = plan.copies[plan.group_of[k]].from;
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
    // Records usually stand in file_id order (every packer seen writes them
    // so): then the table of positions, 8 bytes a record, is not needed.
    bool in_id_order = true;
    for (size_t k = 0; k < n && in_id_order; ++k) in_id_order = all_files[k].file_id == static_cast<int64_t>(k);
    const std::vector<size_t> file_i_by_id = in_id_order ? std::vector<size_t>() : file_positions_by_id(all_files);
    const auto record_of = [&](size_t id) -> const file_record& {
        return all_files[in_id_order ? id : file_i_by_id[id]];
    };
    uint64_t tables_size = 0;
    for (size_t id = 0; id < n; ++id) tables_size += 4 + 4 * uint64_t(record_of(id).chunk_table.size());
    if (tables_size > UINT32_MAX)
        throw vfs_error("the chunk tables would take " + std::to_string(tables_size) +
                        " bytes, more than the chunk-table block can hold (4294967295)");
    std::vector<std::byte> part(4);
    store_u32(part.data(), static_cast<uint32_t>(tables_size));
    uint64_t written = 0;
    for (size_t id = 0; id < n; ++id) {
        append_chunk_table(part, record_of(id).chunk_table);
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

// The backup's records, or the failure that names what is wrong with them.
parsed_vfs parse_backup(const input_file& backup, const rebuild_request& request) {
    parsed_vfs parsed;
    try {
        parsed = parse_vfs_file_with_folders(backup);
    } catch (const vfs_error& e) {
        throw damaged_backup(request, e.what());
    }
    if (!parsed.has_magic) throw not_vfs3_error(backup_noun(request));
    return parsed;
}

// Writes the new archive from the backup's records, which take their new
// places on the way.
void rebuild_from_records(const rebuild_io& io, parsed_vfs& parsed) {
    rebuild_plan plan =
        plan_rebuild(parsed.files, io.backup.size(), io.request.replacement_folder, stored_data_limits{}.direct_read);
    write_planned_archive(io, parsed, std::move(plan));
}

}  // namespace

void write_planned_archive(const rebuild_io& io, parsed_vfs& parsed, rebuild_plan plan) {
    std::vector<file_record>& all_files = parsed.files;

    // The header's length follows from the counts alone, so the data block
    // is written at its final place first and the header last.
    const uint64_t header_size = round_up_align(header_fields_size(parsed.folders.size(), all_files.size()));
    replaced_tables new_tables;
    const uint64_t data_size = build_data_block(io, all_files, plan, header_size, new_tables);
    if (io.report) io.report({.what = rebuild_event::kind::step, .line = "Rebuilding file tables..."});

    const uint64_t new_chunk_table_offset = header_size + data_size;
    uint64_t chunk_block_size = 0;
    try {
        chunk_block_size = write_chunk_table_block(io.out, new_chunk_table_offset, all_files);
    } catch (const vfs_error& e) {
        throw damaged_backup(io.request, e.what());
    }
    const std::string archive_line = "Rebuilding " + io.request.archive + "...";
    if (io.report) io.report({.what = rebuild_event::kind::step, .line = archive_line});

    const uint64_t new_dictionary_offset = new_chunk_table_offset + chunk_block_size;
    copy_range(io.backup, parsed.dictionary_offset, io.out, new_dictionary_offset,
               io.backup.size() - parsed.dictionary_offset);
    write_header_block(io.out, parsed.folders, all_files, new_chunk_table_offset, new_dictionary_offset);
}

void rebuild_into(const input_file& backup, std::string_view vfs_filename, output_file& out,
                  const rebuild_reporter& report) {
    const rebuild_request request = request_for(vfs_filename);
    parsed_vfs parsed = parse_backup(backup, request);
    rebuild_from_records({backup, out, request, report}, parsed);
}

std::vector<std::byte> rebuild_image(const input_file& backup, std::string_view vfs_filename,
                                     const rebuild_reporter& report) {
    std::vector<std::byte> image;
    output_file out = memory_output_file(image);
    rebuild_into(backup, vfs_filename, out, report);
    return image;
}

backup_archive read_source(const rebuild_request& request) {
    backup_archive backup;
    try {
        backup.file = open_input_file(path_from_utf8(request.backup));
    } catch (const std::exception& e) {
        if (request.backup == request.archive) throw vfs_error("cannot open the archive: " + std::string(e.what()));
        throw unopenable_backup(e.what());
    }
    try {
        backup.records = parse_backup(backup.file, request);
    } catch (const file_read_error& e) {
        throw unreadable_backup(request, e.what());
    }
    return backup;
}

backup_archive read_backup(std::string_view vfs_filename) { return read_source(request_for(vfs_filename)); }

void rebuild_vfs(backup_archive& backup, const rebuild_request& request, output_file& out,
                 const rebuild_reporter& report) {
    try {
        rebuild_from_records({backup.file, out, request, report}, backup.records);
    } catch (const file_read_error& e) {
        throw unreadable_backup(request, e.what());
    }
}

void rebuild_vfs(backup_archive& backup, std::string_view vfs_filename, output_file& out,
                 const rebuild_reporter& report) {
    rebuild_vfs(backup, request_for(vfs_filename), out, report);
}

void rebuild_vfs(std::string_view vfs_filename, output_file& out, const rebuild_reporter& report) {
    backup_archive backup = read_backup(vfs_filename);
    rebuild_vfs(backup, vfs_filename, out, report);
}

}  // namespace vfs
