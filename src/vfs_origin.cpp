#include "vfs_origin.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "block_layout.h"
#include "file_paths.h"
#include "rebuild_plan.h"

namespace vfs {

namespace {

bool same_folder_record(const folder_record& a, const folder_record& b) {
    return a.crc == b.crc && a.folder_id == b.folder_id && a.parent_id == b.parent_id &&
           a.first_child == b.first_child && a.num_children == b.num_children && a.unk0 == b.unk0 &&
           a.num_files == b.num_files;
}

archive_facts facts_of(const parsed_vfs& parsed, uint64_t file_size) {
    archive_facts facts;
    facts.header_size = parsed.header_size;
    facts.version = parsed.version;
    facts.folders = parsed.folders;
    for (folder_record& f : facts.folders) f.path = {};
    facts.files.reserve(parsed.files.size());
    size_t entries = 0;
    for (const file_record& r : parsed.files) entries += r.chunk_table.size();
    facts.entries.reserve(entries);
    for (const file_record& r : parsed.files) {
        facts.files.push_back(
            {r.offset, r.cmp_size, r.unc_size, r.crc, r.file_id, r.flags, r.folder_id, facts.entries.size()});
        facts.entries.insert(facts.entries.end(), r.chunk_table.begin(), r.chunk_table.end());
    }
    facts.chunk_table_offset = parsed.chunk_table_offset;
    facts.dictionary_offset = parsed.dictionary_offset;
    facts.file_size = file_size;
    return facts;
}

std::string record_name(const file_record& r, size_t k) {
    return "file record " + std::to_string(k) + " (\"" + inner_path(r) + "\")";
}

std::span<const int32_t> table_of(const archive_facts& a, size_t k) {
    const size_t end = k + 1 < a.files.size() ? a.files[k + 1].table_start : a.entries.size();
    return {a.entries.data() + a.files[k].table_start, end - a.files[k].table_start};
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

// Whether the archive is the backup itself, put back in its place: every
// record and header field as the backup has it, and as long.
bool is_backup_put_back(const archive_facts& a, const parsed_vfs& b, const input_file& backup_file,
                        const std::vector<record_forms>& forms) {
    if (a.header_size != b.header_size || a.version != b.version || a.chunk_table_offset != b.chunk_table_offset ||
        a.dictionary_offset != b.dictionary_offset || a.file_size != backup_file.size())
        return false;
    for (size_t k = 0; k < a.files.size(); ++k)
        if (!forms[k].kept || a.files[k].offset != b.files[k].offset) return false;
    return true;
}

// The plan that a rebuild of the backup follows to give the archive's
// records their forms: a record in neither the backup's form nor stored
// as it is was refused before. A record whose sizes fit both forms counts
// as kept where it lies at its group's beginning, the lowest offset of the
// group's records (every piece of a group lies at or after it, and its
// first piece there).
rebuild_plan plan_for_forms(const archive_facts& a, const parsed_vfs& b, const std::vector<record_forms>& forms) {
    rebuild_plan plan = plan_keeping_all(b.files);
    for (size_t j = 0; j < group_count(plan); ++j) {
        uint64_t start = UINT64_MAX;
        for (const uint32_t k : group_at(plan, j)) start = std::min(start, a.files[k].offset);
        for (const uint32_t k : group_at(plan, j))
            if (!forms[k].kept || (forms[k].stored && a.files[k].offset != start))
                plan.kinds[k] = record_kind::replaced;
    }
    return plan;
}

// The first place where the archive's layout is not the one a rebuild of
// the backup gives for the archive's own record sizes; empty when there is
// none.
std::string layout_difference(const archive_facts& a, const parsed_vfs& b, const std::vector<record_forms>& forms) {
    if (a.header_size != written_header_size)
        return "its header_size is " + std::to_string(a.header_size) + ", where a rebuild writes " +
               std::to_string(written_header_size);
    if (a.version != written_version)
        return "its version is " + std::to_string(a.version) + ", where a rebuild writes " +
               std::to_string(written_version);
    const rebuild_plan plan = plan_for_forms(a, b, forms);
    // The stored data's place in the backup does not move any offset.
    const block_layout layout =
        lay_out_block(b.files, plan, UINT64_MAX, [&](uint32_t k) { return a.files[k].cmp_size; });
    for (size_t j = 0; j < group_count(plan); ++j)
        for (const uint32_t k : group_at(plan, j))
            if (a.files[k].offset != layout.offsets[k])
                return record_name(b.files[k], k) + " lies at byte " + std::to_string(a.files[k].offset) +
                       " of the data block, where a rebuild puts it at byte " + std::to_string(layout.offsets[k]);
    const uint64_t chunk_table_offset =
        round_up_align(header_fields_size(a.folders.size(), a.files.size())) + layout.length;
    if (a.chunk_table_offset != chunk_table_offset)
        return "its chunk tables begin at byte " + std::to_string(a.chunk_table_offset) +
               ", where a rebuild puts them at byte " + std::to_string(chunk_table_offset);
    const uint64_t dictionary_offset = chunk_table_offset + 4 + 4 * uint64_t(a.files.size() + a.entries.size());
    if (a.dictionary_offset != dictionary_offset)
        return "its name dictionary begins at byte " + std::to_string(a.dictionary_offset) +
               ", where a rebuild puts it at byte " + std::to_string(dictionary_offset);
    return {};
}

// The first difference (empty: none); nullopt when the archive's dictionary
// was cut short.
std::optional<std::string> difference_of(const archive_facts& archive, const input_file& archive_file,
                                         const parsed_vfs& backup, const input_file& backup_file) {
    if (archive.folders.size() != backup.folders.size())
        return "it has " + std::to_string(archive.folders.size()) + " folder records, the backup " +
               std::to_string(backup.folders.size());
    for (size_t k = 0; k < archive.folders.size(); ++k)
        if (!same_folder_record(archive.folders[k], backup.folders[k]))
            return "folder record " + std::to_string(k) + " differs";
    if (archive.files.size() != backup.files.size())
        return "it has " + std::to_string(archive.files.size()) + " file records, the backup " +
               std::to_string(backup.files.size());
    std::vector<record_forms> forms(archive.files.size());
    for (size_t k = 0; k < archive.files.size(); ++k) {
        const record_facts& a = archive.files[k];
        const file_record& b = backup.files[k];
        if (a.crc != b.crc) return record_name(b, k) + " has another crc";
        if (a.file_id != b.file_id) return record_name(b, k) + " has another file_id";
        if (a.flags != b.flags) return record_name(b, k) + " has other flags";
        if (a.folder_id != b.folder_id) return record_name(b, k) + " has another folder_id";
        const std::span<const int32_t> table = table_of(archive, k);
        forms[k].kept = a.cmp_size == b.cmp_size && a.unc_size == b.unc_size &&
                        std::equal(table.begin(), table.end(), b.chunk_table.begin(), b.chunk_table.end());
        forms[k].stored = a.cmp_size == a.unc_size && is_stored_chunk_table(table, a.cmp_size);
        if (!forms[k].kept && !forms[k].stored)
            return record_name(b, k) +
                   " has sizes and a chunk table that are neither the backup's nor those of a file stored as it is";
    }
    if (!is_backup_put_back(archive, backup, backup_file, forms))
        if (std::string d = layout_difference(archive, backup, forms); !d.empty()) return d;
    switch (compare_dictionaries(archive_file, archive.dictionary_offset, backup_file, backup.dictionary_offset)) {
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
        const parsed_vfs records = parse_vfs_file_with_folders(summary.file, name_check::bytes);
        // What the reader rejects, or records that contradict each other,
        // are what a cut-short or partly zeroed file shows.
        if (!records.has_magic) return {};
        const uint64_t size = summary.file.size();
        check_records_sound(records.files, lay_out_block(records.files, plan_keeping_all(records.files), size), size,
                            "archive");
        summary.facts = facts_of(records, size);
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

origin_finding compare_with_backup(const archive_summary& archive, const input_file& backup_file,
                                   const parsed_vfs& backup) {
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
