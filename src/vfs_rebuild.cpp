#include "vfs_rebuild.h"

#include "replacement_files.h"
#include "stored_data_writer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>
#include <system_error>
#include <stdexcept>
#include <string>


namespace vfs {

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

}  // namespace

namespace {

// The progress of the data block: the backup's bytes copied and the
// replacement files' bytes stored, of all there are to move.
struct block_progress {
    const rebuild_reporter& report;
    uint64_t total = 0;
    uint64_t replaced = 0;
    void tell(uint64_t copied) const {
        if (report)
            report(
                {.what = rebuild_event::kind::bytes_done, .done = std::min(copied + replaced, total), .total = total});
    }
};

// What carrying out the layout's steps works with.
struct block_writing {
    const rebuild_io& io;
    parsed_vfs& parsed;
    uint64_t file_block_offset;
    stored_data_writer& writer;
    block_progress& progress;
};

// Stores a replaced record's file; the record takes its new sizes and
// chunk table.
void store_step(block_writing& b, const layout_step& step, uint64_t to) {
    file_record& r = b.parsed.files[step.record];
    if (b.io.report) b.io.report({.what = rebuild_event::kind::replacing, .record = &r, .archive = &b.parsed});
    const std::string path = b.io.request.replacement_folder + inner_path(b.parsed, r);
    const input_file replacement = open_replacement(path, step.n);
    const uint64_t at = b.file_block_offset + to;
    if (step.n > 0 && step.n <= buffered_replacement)
        if (const std::span<std::byte> room = b.writer.place(at, step.n); !room.empty()) {
            read_replacement_file(replacement, path, room);
            b.progress.replaced += step.n;
            b.progress.tell(b.writer.copied());
            return;
        }
    b.writer.flush();
    // Progress moves while a large file is copied, too.
    uint64_t counted = 0;
    const auto on_part = [&](uint64_t done) {
        b.progress.replaced += done - counted;
        counted = done;
        b.progress.tell(b.writer.copied());
    };
    const uint64_t n = store_replacement_file(replacement, path, b.io.out, at, on_part);
    b.progress.replaced += n - counted;
    b.progress.tell(b.writer.copied());
}

void carry_out(block_writing& b, const layout_step& step, uint64_t to) {
    switch (step.what) {
        case layout_step::kind::keep_unsafe:
            if (b.io.report)
                b.io.report({.what = rebuild_event::kind::unsafe_path,
                             .record = &b.parsed.files[step.record],
                             .archive = &b.parsed});
            break;
        case layout_step::kind::copy:
            if (step.from == outside_backup)
                throw stored_data_outside_error(b.parsed, b.parsed.files[step.record], b.io.backup.size(),
                                                backup_noun(b.io.request));
            b.writer.add(step.from, b.file_block_offset + to, step.n);
            break;
        case layout_step::kind::store: store_step(b, step, to); break;
    }
}

// Refuses a layout whose copies, were every record kept, would make a block
// far larger than the backup: records that point at the same stored data
// over and over.
void refuse_overlapping_copies(const rebuild_io& io, const block_layout& layout) {
    const uint64_t backup_size = io.backup.size();
    if (layout.kept_length > 2 * backup_size + (uint64_t(64) << 20))
        throw damaged_backup(io.request, "the stored data that its file records point to overlaps so much that the "
                                         "new data block would take " +
                                             std::to_string(layout.kept_length) + " bytes, more than twice its " +
                                             std::to_string(backup_size) + " bytes");
}

}  // namespace

uint64_t build_data_block(const rebuild_io& io, parsed_vfs& parsed, const block_layout& layout,
                          uint64_t file_block_offset) {
    refuse_overlapping_copies(io, layout);
    if (io.report)
        io.report({.what = rebuild_event::kind::step,
                   .line = "Rebuilding binary blob while replacing files, this takes some time..."});
    stored_data_writer writer(io.backup, io.out);
    block_progress progress{io.report, io.report ? layout.copied_bytes + layout.stored_bytes : 0};
    writer.on_copied([&](uint64_t copied) { progress.tell(copied); });
    progress.tell(0);
    block_writing b{io, parsed, file_block_offset, writer, progress};
    step_places places;
    for (const layout_step& step : layout.steps) carry_out(b, step, places.place(step));
    writer.flush();
    if (io.report)
        io.report({.what = rebuild_event::kind::bytes_done, .done = progress.total, .total = progress.total});
    return layout.length;
}

namespace {

constexpr size_t encode_part_size = size_t(1) << 20;

// Gives every replaced record the sizes and chunk table of its file, as
// long as the layout says, before a byte is written. (The records' offsets
// change once the data block is written: until then the failures of its
// copies name where the stored data lies in the backup.)
void give_replaced_sizes(parsed_vfs& parsed, const block_layout& layout) {
    if (layout.stores == 0) return;
    for (const layout_step& step : layout.steps) {
        if (step.what != layout_step::kind::store) continue;
        file_record& r = parsed.files[step.record];
        r.cmp_size = step.n;
        r.unc_size = step.n;
        give_chunk_table(parsed, r, stored_chunk_table(step.n));
    }
}


// The records in file_id order, which the chunk-table block follows.
// Records usually stand in that order already (every packer seen writes
// them so): then the table of positions, 8 bytes a record, is not needed.
struct records_by_id {
    const std::vector<file_record>& all_files;
    std::vector<size_t> file_i_by_id;
    // in_id_order: every record's file_id is its position.
    records_by_id(const std::vector<file_record>& files, bool in_id_order) : all_files(files) {
        if (!in_id_order) file_i_by_id = file_positions_by_id(files);
    }
    const file_record& operator[](size_t id) const { return all_files[file_i_by_id.empty() ? id : file_i_by_id[id]]; }
};

// Writes the chunk-table block of block_size bytes at pos, every record's
// table in file_id order. Encoded in parts, so that memory holds a part,
// not the block.
void write_chunk_table_block(output_file& out, uint64_t pos, const parsed_vfs& parsed, uint64_t block_size,
                             bool in_id_order) {
    const records_by_id by_id(parsed.files, in_id_order);
    // Tables are encoded into a part of a fixed length (grown only for a
    // table longer than it), written whenever the next table does not fit.
    std::vector<std::byte> part(encode_part_size);
    size_t used = 4;
    store_u32(part.data(), static_cast<uint32_t>(block_size - 4));
    uint64_t written = 0;
    for (size_t id = 0; id < parsed.files.size(); ++id) {
        const std::span<const int32_t> table = by_id[id].chunk_table(parsed);
        const size_t need = chunk_table_bytes(table);
        if (part.size() - used < need) {
            write_at(out, pos + written, {part.data(), used});
            written += used;
            used = 0;
            if (part.size() < need) part.resize(need);
        }
        store_chunk_table(part.data() + used, table);
        used += need;
    }
    write_at(out, pos + written, {part.data(), used});
}

// Where the header block's parts go: written into the new file, or
// compared with what the file holds.
using block_part_sink = std::function<void(uint64_t pos, std::span<const std::byte> part)>;

// What the new header block holds: the records, each at its new offset,
// and the place of the chunk-table block after the data. (The dictionary
// follows the chunk tables, whose length the records give.)
struct new_header {
    const std::vector<folder_record>& folders;
    const std::vector<file_record>& files;
    const std::vector<uint64_t>& offsets;  // by the files' positions
    uint64_t chunk_table_offset = 0;
};

// What the header block's pass over the records learns of them on the way,
// for the chunk-table block: its length (u32 chunk_table_size, then every
// record's table) and whether each record's file_id is its position.
struct chunk_block_facts {
    uint64_t size = 4;
    bool in_id_order = true;
};

// Encodes the header block that starts the file: its fixed part and the
// folder records encoded whole, the file records in parts, so that memory
// holds a part and not 40 bytes for every record. Each part goes to sink,
// in order, the last one padded with zero bytes up to a multiple of 16.
// each(k) is called once record k is encoded. Throws vfs_error when the
// chunk tables would not fit their block (its length is a u32).
template <class Each>
chunk_block_facts encode_header_block(const new_header& h, const block_part_sink& sink, Each each) {
    const std::vector<folder_record>& folders = h.folders;
    const std::vector<file_record>& files = h.files;
    const std::vector<file_record> none;
    std::vector<std::byte> part = encode_header_block(folders, none, 0, 0);
    // Without file records the block ends in num_files (0), the two
    // positions and the alignment: put the file records in between.
    part.resize(static_cast<size_t>(header_fields_size(folders.size(), 0) - 16));
    store_u32(part.data() + part.size() - 4, static_cast<uint32_t>(files.size()));
    // The records of a part are encoded into room made for all of them at
    // once: a million records pass here, twice with the read-back.
    constexpr size_t records_per_part = encode_part_size / file_record_size;
    static_assert(file_fields[0].u64 == &file_record::offset && file_fields[0].offset == 0);
    uint64_t pos = 0, tables_size = 0;
    bool in_id_order = true;
    for (size_t k = 0; k < files.size();) {
        const size_t m = std::min(records_per_part, files.size() - k);
        size_t at = part.size();
        part.resize(at + m * file_record_size);
        for (const size_t end = k + m; k < end; ++k, at += file_record_size) {
            const file_record& r = files[k];
            encode_fields<file_fields>(part.data() + at, r);
            store_u64(part.data() + at, h.offsets[k]);  // the offset field, at the record's start
            tables_size += 4 + 4 * uint64_t(r.table_size);
            in_id_order = in_id_order && r.file_id == static_cast<int64_t>(k);
            each(k);
        }
        if (part.size() >= encode_part_size) {
            sink(pos, part);
            pos += part.size();
            part.clear();
        }
    }
    if (tables_size > UINT32_MAX)
        throw vfs_error("the chunk tables would take " + std::to_string(tables_size) +
                        " bytes, more than the chunk-table block can hold (4294967295)");
    const chunk_block_facts tables{4 + tables_size, in_id_order};
    const size_t end = part.size();
    part.resize(end + 16);
    store_u64(part.data() + end, h.chunk_table_offset);
    store_u64(part.data() + end + 8, h.chunk_table_offset + tables.size);       // the dictionary follows
    part.resize(static_cast<size_t>(round_up_align(pos + part.size()) - pos));  // zero bytes up to a multiple of 16
    sink(pos, part);
    return tables;
}

// The failure for a new file that does not hold what was written into it.
file_write_error drive_lost_writes(uint64_t at) {
    return file_write_error("the drive did not keep what was written: the new archive, read back, differs from what "
                            "was written at byte " +
                            std::to_string(at) +
                            " (its file system or driver loses writes); check the drive, or move the game to "
                            "another drive, and run again");
}

// Reads the header block back from the new file, opened anew, and
// compares it with what was written: a drive whose driver loses writes
// would otherwise be left with an archive that no reader takes. On the
// way, which passes over every record, the records take their new offsets.
void check_header_block_kept(const output_file& out, const new_header& h, std::vector<file_record>& files) {
    const input_file written = reopen_for_reading(out);
    std::vector<std::byte> kept;
    const auto compare = [&](uint64_t pos, std::span<const std::byte> part) {
        if (written.size() < pos + part.size()) throw drive_lost_writes(written.size());
        kept.resize(part.size());
        try {
            read_at(written, pos, kept);
        } catch (const file_read_error& e) {
            throw file_write_error("cannot read back the new archive: " + std::string(e.what()));
        }
        if (std::memcmp(part.data(), kept.data(), part.size()) == 0) return;
        const auto differs = std::mismatch(part.begin(), part.end(), kept.begin());
        throw drive_lost_writes(pos + static_cast<uint64_t>(differs.first - part.begin()));
    };
    encode_header_block(h, compare, [&](size_t k) { files[k].offset = h.offsets[k]; });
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

// Writes the new archive from the backup's records as the layout says,
// front to back, every byte once: the layout gives every record its place
// and size before a byte is written, so the header block goes first, then
// the data block, the chunk tables and the dictionary. (A drive whose driver
// loses a write at the start of a file after writes further on, as one FAT
// driver through FUSE does, keeps a file written in this order.) The header
// block is then read back and compared with what was written.
void write_archive(const rebuild_io& io, parsed_vfs& parsed, const block_layout& layout) {
    const std::vector<file_record>& all_files = parsed.files;
    refuse_overlapping_copies(io, layout);
    give_replaced_sizes(parsed, layout);

    const uint64_t header_size = round_up_align(header_fields_size(parsed.folders.size(), all_files.size()));
    const uint64_t new_chunk_table_offset = header_size + layout.length;
    const new_header header{parsed.folders, all_files, layout.offsets, new_chunk_table_offset};
    chunk_block_facts tables;
    try {
        tables = encode_header_block(
            header, [&](uint64_t pos, std::span<const std::byte> part) { write_at(io.out, pos, part); }, [](size_t) {});
    } catch (const vfs_error& e) {
        throw damaged_backup(io.request, e.what());
    }
    const uint64_t new_dictionary_offset = new_chunk_table_offset + tables.size;

    (void)build_data_block(io, parsed, layout, header_size);
    if (io.report) io.report({.what = rebuild_event::kind::step, .line = "Rebuilding file tables..."});
    try {
        write_chunk_table_block(io.out, new_chunk_table_offset, parsed, tables.size, tables.in_id_order);
    } catch (const vfs_error& e) {
        throw damaged_backup(io.request, e.what());
    }
    const std::string archive_line = "Rebuilding " + io.request.archive + "...";
    if (io.report) io.report({.what = rebuild_event::kind::step, .line = archive_line});
    copy_range(io.backup, parsed.dictionary_offset, io.out, new_dictionary_offset,
               io.backup.size() - parsed.dictionary_offset);
    check_header_block_kept(io.out, header, parsed.files);
}

// The layout of a rebuild with this plan, the replacement files as long as
// they are now.
block_layout layout_for(const rebuild_io& io, const parsed_vfs& parsed, const rebuild_plan& plan) {
    const std::vector<std::pair<uint32_t, uint64_t>> lengths =
        replacement_lengths(parsed, plan, io.request.replacement_folder);
    return lay_out_block(parsed, plan, io.backup.size(), [&](uint32_t k) {
        const auto at = std::lower_bound(lengths.begin(), lengths.end(), std::pair(k, uint64_t(0)));
        return at != lengths.end() && at->first == k ? at->second : 0;
    });
}

}  // namespace

backup_archive read_source(input_file file, const rebuild_request& request) {
    backup_archive backup{std::move(file), {}};
    try {
        backup.records = parse_backup(backup.file, request);
    } catch (const file_read_error& e) {
        throw unreadable_backup(request, e.what());
    }
    return backup;
}

backup_archive read_source(const rebuild_request& request) {
    input_file file;
    try {
        file = open_input_file(path_from_utf8(request.backup));
    } catch (const std::exception& e) {
        if (request.backup == request.archive) throw vfs_error("cannot open the archive: " + std::string(e.what()));
        throw unopenable_backup(e.what());
    }
    return read_source(std::move(file), request);
}

void rebuild_vfs(backup_archive& source, const rebuild_request& request, output_file& out,
                 const rebuild_reporter& report, const rebuild_plan* plan) {
    const rebuild_io io{source.file, out, request, report};
    const parsed_vfs& parsed = source.records;
    try {
        // The plan made here goes before the block is written: memory holds
        // the layout alone from then on.
        const block_layout layout = plan ? layout_for(io, parsed, *plan)
                                         : layout_for(io, parsed, plan_rebuild(parsed, request.replacement_folder));
        write_archive(io, source.records, layout);
    } catch (const file_read_error& e) {
        throw unreadable_backup(request, e.what());
    }
}

}  // namespace vfs
