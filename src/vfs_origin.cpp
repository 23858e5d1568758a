#include "vfs_origin.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "block_layout.h"
#include "file_paths.h"
#include "large_tables.h"
#include "rebuild_plan.h"

namespace vfs {

namespace {

bool same_folder_record(const folder_record& a, const folder_record& b) {
    return a.crc == b.crc && a.folder_id == b.folder_id && a.parent_id == b.parent_id &&
           a.first_child == b.first_child && a.num_children == b.num_children && a.unk0 == b.unk0 &&
           a.num_files == b.num_files;
}

std::string record_name(const parsed_vfs& p, size_t k) {
    return "file record " + std::to_string(k) + " (\"" + inner_path(p, p.files[k]) + "\")";
}

enum class dictionary_match { same, differs, cut_short };

// How the dictionaries (from dictionary_offset to the end of each file)
// compare; read in parts, so that memory holds a part. An archive's that
// is the beginning of the backup's was cut short: a damaged archive.
dictionary_match compare_dictionaries(const input_file& a, uint64_t a_start, const input_file& b, uint64_t b_start) {
    if (a_start > a.size() || b_start > b.size()) return dictionary_match::differs;
    const uint64_t a_n = a.size() - a_start;
    const uint64_t b_n = b.size() - b_start;
    const uint64_t n = std::min(a_n, b_n);
    constexpr uint64_t part = uint64_t(1) << 20;
    std::vector<std::byte> x(static_cast<size_t>(std::min(n, part))), y(x.size());
    for (uint64_t done = 0; done < n;) {
        const size_t want = static_cast<size_t>(std::min(n - done, part));
        read_at(a, a_start + done, {x.data(), want});
        read_at(b, b_start + done, {y.data(), want});
        if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(want), y.begin()))
            return dictionary_match::differs;
        done += want;
    }
    if (a_n == b_n) return dictionary_match::same;
    return a_n < b_n ? dictionary_match::cut_short : dictionary_match::differs;
}

// The forms a record's sizes and chunk table allow: the backup's (the
// record kept) and that of a file stored as it is (the record replaced).
struct record_forms {
    bool kept = false;
    bool stored = false;
};

// What the comparison of the layout needs of the archive, taken from its
// records before they are let go of.
struct archive_layout {
    uint32_t header_size = 0;
    uint32_t version = 0;
    size_t folders = 0;
    size_t entries = 0;  // of all chunk tables
    uint64_t chunk_table_offset = 0;
    uint64_t dictionary_offset = 0;
    uint64_t file_size = 0;
    std::vector<uint64_t> offsets;  // every record's
    std::vector<record_forms> forms;
    // The cmp_size of each record not in the backup's form, by position
    // (ascending); the others have the backup's.
    std::vector<std::pair<uint32_t, uint64_t>> stored_sizes;

    uint64_t cmp_size(const parsed_vfs& b, uint32_t k) const {
        if (forms[k].kept) return b.files[k].cmp_size;
        return std::lower_bound(stored_sizes.begin(), stored_sizes.end(), std::pair(k, uint64_t(0)))->second;
    }
};

// Whether the archive is the backup itself, put back in its place: every
// record and header field as the backup has it, and as long.
bool is_backup_put_back(const archive_layout& a, const parsed_vfs& b, const input_file& backup_file) {
    if (a.header_size != b.header_size || a.version != b.version || a.chunk_table_offset != b.chunk_table_offset ||
        a.dictionary_offset != b.dictionary_offset || a.file_size != backup_file.size())
        return false;
    for (size_t k = 0; k < a.offsets.size(); ++k)
        if (!a.forms[k].kept || a.offsets[k] != b.files[k].offset) return false;
    return true;
}

// The plan that a rebuild of the backup follows to give the archive's
// records their forms: a record in neither the backup's form nor stored
// as it is was refused before. A record whose sizes fit both forms counts
// as kept where it lies at its group's beginning, the lowest offset of the
// group's records (every piece of a group lies at or after it, and its
// first piece there).
rebuild_plan plan_for_forms(const archive_layout& a, const parsed_vfs& b) {
    rebuild_plan plan = plan_keeping_all(b.files);
    for (size_t j = 0; j < group_count(plan); ++j) {
        uint64_t start = UINT64_MAX;
        for (const uint32_t k : group_at(plan, j)) start = std::min(start, a.offsets[k]);
        for (const uint32_t k : group_at(plan, j))
            if (!a.forms[k].kept || (a.forms[k].stored && a.offsets[k] != start)) plan.kinds[k] = record_kind::replaced;
    }
    return plan;
}

// The first place where the archive's layout is not the one a rebuild of
// the backup gives for the archive's own record sizes; empty when there is
// none.
std::string layout_difference(const archive_layout& a, const parsed_vfs& b) {
    if (a.header_size != written_header_size)
        return "its header_size is " + std::to_string(a.header_size) + ", where a rebuild writes " +
               std::to_string(written_header_size);
    if (a.version != written_version)
        return "its version is " + std::to_string(a.version) + ", where a rebuild writes " +
               std::to_string(written_version);
    const rebuild_plan plan = plan_for_forms(a, b);
    // The stored data's place in the backup does not move any offset.
    const block_layout layout = lay_out_block(b, plan, UINT64_MAX, [&](uint32_t k) { return a.cmp_size(b, k); });
    for (size_t j = 0; j < group_count(plan); ++j)
        for (const uint32_t k : group_at(plan, j))
            if (a.offsets[k] != layout.offsets[k])
                return record_name(b, k) + " lies at byte " + std::to_string(a.offsets[k]) +
                       " of the data block, where a rebuild puts it at byte " + std::to_string(layout.offsets[k]);
    const uint64_t chunk_table_offset = round_up_align(header_fields_size(a.folders, a.offsets.size())) + layout.length;
    if (a.chunk_table_offset != chunk_table_offset)
        return "its chunk tables begin at byte " + std::to_string(a.chunk_table_offset) +
               ", where a rebuild puts them at byte " + std::to_string(chunk_table_offset);
    const uint64_t dictionary_offset = chunk_table_offset + 4 + 4 * uint64_t(a.offsets.size() + a.entries);
    if (a.dictionary_offset != dictionary_offset)
        return "its name dictionary begins at byte " + std::to_string(a.dictionary_offset) +
               ", where a rebuild puts it at byte " + std::to_string(dictionary_offset);
    return {};
}

// The header fields of the archive that the comparison of the layout
// needs.
archive_layout layout_fields_of(const archive_facts& archive) {
    const parsed_vfs& a = archive.records;
    return {a.header_size,
            a.version,
            a.folders.size(),
            a.chunk_entries.size(),
            a.chunk_table_offset,
            a.dictionary_offset,
            archive.file_size,
            large_vector<uint64_t>(a.files.size()),
            std::vector<record_forms>(a.files.size()),
            {}};
}

// The first difference between the archive's records and the backup's
// (empty: none) in the fields that a rebuild keeps, or in the sizes and
// chunk tables; fills in what the comparison of the layout needs.
std::string record_difference(const archive_facts& archive, const parsed_vfs& backup, archive_layout& l) {
    const parsed_vfs& records = archive.records;
    if (records.folders.size() != backup.folders.size())
        return "it has " + std::to_string(records.folders.size()) + " folder records, the backup " +
               std::to_string(backup.folders.size());
    for (size_t k = 0; k < records.folders.size(); ++k)
        if (!same_folder_record(records.folders[k], backup.folders[k]))
            return "folder record " + std::to_string(k) + " differs";
    if (records.files.size() != backup.files.size())
        return "it has " + std::to_string(records.files.size()) + " file records, the backup " +
               std::to_string(backup.files.size());
    for (size_t k = 0; k < records.files.size(); ++k) {
        const file_record& a = records.files[k];
        const file_record& b = backup.files[k];
        if (a.crc != b.crc) return record_name(backup, k) + " has another crc";
        if (a.file_id != b.file_id) return record_name(backup, k) + " has another file_id";
        if (a.flags != b.flags) return record_name(backup, k) + " has other flags";
        if (a.folder_id != b.folder_id) return record_name(backup, k) + " has another folder_id";
        const std::span<const int32_t> table = a.chunk_table(records), backup_table = b.chunk_table(backup);
        record_forms& forms = l.forms[k];
        forms.kept = a.cmp_size == b.cmp_size && a.unc_size == b.unc_size &&
                     std::equal(table.begin(), table.end(), backup_table.begin(), backup_table.end());
        forms.stored = a.cmp_size == a.unc_size && is_stored_chunk_table(table, a.cmp_size);
        if (!forms.kept && !forms.stored)
            return record_name(backup, k) +
                   " has sizes and a chunk table that are neither the backup's nor those of a file stored as it is";
        l.offsets[k] = a.offset;
        if (!forms.kept) l.stored_sizes.emplace_back(static_cast<uint32_t>(k), a.cmp_size);
    }
    return {};
}

// The first difference (empty: none); nullopt when the archive's dictionary
// was cut short. The archive's records are let go of on the way.
std::optional<std::string> difference_of(archive_facts& archive, const input_file& archive_file,
                                         const parsed_vfs& backup, const input_file& backup_file) {
    archive_layout l = layout_fields_of(archive);
    if (std::string d = record_difference(archive, backup, l); !d.empty()) return d;
    archive.records = {};
    if (!is_backup_put_back(l, backup, backup_file))
        if (std::string d = layout_difference(l, backup); !d.empty()) return d;
    switch (compare_dictionaries(archive_file, l.dictionary_offset, backup_file, backup.dictionary_offset)) {
        case dictionary_match::same: return std::string();
        case dictionary_match::differs: return std::string("the name dictionary differs");
        case dictionary_match::cut_short: return std::nullopt;
    }
    return std::string();
}

// "VFS" followed by anything but "3": an archive of another version of the
// format, which this tool cannot have written. The version, or empty.
std::string other_version_mark(const input_file& f) {
    if (f.size() < 4) return {};
    std::byte mark[4];
    read_at(f, 0, mark);
    if (std::memcmp(mark, "VFS", 3) != 0 || mark[3] == std::byte{'3'}) return {};
    return std::string(reinterpret_cast<const char*>(mark), 4);
}

origin_finding unreadable(const std::exception& e) { return {archive_origin::unreadable, e.what()}; }

}  // namespace

archive_reading summarize_archive(const std::filesystem::path& archive) {
    archive_summary summary;
    try {
        summary.file = open_input_file(archive);
    } catch (const std::exception& e) {
        // Gone since it was seen: nothing to keep. Anything else that keeps
        // it from being read (permissions, a folder) may hide an update.
        if (!path_exists(archive)) return {};
        return {std::nullopt, unreadable(e)};
    }
    try {
        if (const std::string mark = other_version_mark(summary.file); !mark.empty())
            return {std::nullopt,
                    {archive_origin::other, "it begins with \"" + mark + "\", another version of the format"}};
        parsed_vfs records = parse_vfs_file_with_folders(summary.file, name_check::bytes);
        // What the reader rejects, or records that contradict each other,
        // are what a cut-short or partly zeroed file shows.
        if (!records.has_magic) return {};
        const uint64_t size = summary.file.size();
        check_records_sound(records, lay_out_block(records, plan_keeping_all(records.files), size), size, "archive");
        // The backup names the records in the comparison.
        records.names = {};
        for (folder_record& f : records.folders) f.path = {};
        summary.facts = {std::move(records), size};
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const file_read_error& e) {
        return {std::nullopt, unreadable(e)};
    } catch (const vfs_error&) {
        return {};
    } catch (const std::exception& e) {
        return {std::nullopt, unreadable(e)};
    }
    return {std::move(summary), {archive_origin::rebuilt, {}}};
}

origin_finding compare_with_backup(archive_summary& archive, const input_file& backup_file, const parsed_vfs& backup) {
    if (!backup.has_magic) return {};
    try {
        const std::optional<std::string> difference = difference_of(archive.facts, archive.file, backup, backup_file);
        if (!difference) return {};
        if (difference->empty()) return {archive_origin::rebuilt, {}};
        return {archive_origin::other, *difference};
    } catch (const file_read_error& e) {
        return unreadable(e);
    }
}

origin_finding find_archive_origin(const std::filesystem::path& archive, const std::filesystem::path& backup) {
    archive_reading reading = summarize_archive(archive);
    if (!reading.summary) return reading.finding;
    const input_file backup_file = open_input_file(backup);
    const parsed_vfs backup_records = parse_vfs_file_with_folders(backup_file);
    return compare_with_backup(*reading.summary, backup_file, backup_records);
}

}  // namespace vfs
