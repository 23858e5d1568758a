#include "vfs_origin.h"

#include <algorithm>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "vfs_rebuild.h"

namespace vfs {

namespace {

bool same_folder_record(const folder_record& a, const folder_record& b) {
    return a.crc == b.crc && a.folder_id == b.folder_id && a.parent_id == b.parent_id &&
           a.first_child == b.first_child && a.num_children == b.num_children && a.unk0 == b.unk0 &&
           a.num_files == b.num_files;
}

// Whether table is stored_chunk_table(n), without making that table.
bool is_stored_chunk_table(std::span<const int32_t> table, uint64_t n) {
    const uint64_t chunks = (n + stored_chunk_size - 1) / stored_chunk_size;
    if (table.size() != chunks) return false;
    for (size_t k = 0; k < table.size(); ++k) {
        const uint64_t left = n - uint64_t(k) * stored_chunk_size;
        const int64_t expected = -static_cast<int64_t>(std::min<uint64_t>(left, stored_chunk_size));
        if (table[k] != expected) return false;
    }
    return true;
}

archive_facts facts_of(const parsed_vfs& parsed) {
    archive_facts facts;
    facts.folders = parsed.folders;
    for (folder_record& f : facts.folders) f.path = {};
    facts.files.reserve(parsed.files.size());
    size_t entries = 0;
    for (const file_record& r : parsed.files) entries += r.chunk_table.size();
    facts.entries.reserve(entries);
    for (const file_record& r : parsed.files) {
        facts.files.push_back({r.cmp_size, r.unc_size, r.crc, r.file_id, r.flags, r.folder_id, facts.entries.size()});
        facts.entries.insert(facts.entries.end(), r.chunk_table.begin(), r.chunk_table.end());
    }
    facts.dictionary_offset = parsed.dictionary_offset;
    return facts;
}

std::string record_name(const file_record& r, size_t k) {
    return "file record " + std::to_string(k) + " (\"" + inner_path(r) + "\")";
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

// The first difference, as rebuild_difference words it (empty: none);
// nullopt when the archive's dictionary was cut short.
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
    for (size_t k = 0; k < archive.files.size(); ++k) {
        const record_facts& a = archive.files[k];
        const file_record& b = backup.files[k];
        if (a.crc != b.crc) return record_name(b, k) + " has another crc";
        if (a.file_id != b.file_id) return record_name(b, k) + " has another file_id";
        if (a.flags != b.flags) return record_name(b, k) + " has other flags";
        if (a.folder_id != b.folder_id) return record_name(b, k) + " has another folder_id";
        const size_t table_end = k + 1 < archive.files.size() ? archive.files[k + 1].table_start
                                                              : archive.entries.size();
        const std::span<const int32_t> table(archive.entries.data() + a.table_start, table_end - a.table_start);
        const bool kept = a.cmp_size == b.cmp_size && a.unc_size == b.unc_size &&
                          std::equal(table.begin(), table.end(), b.chunk_table.begin(), b.chunk_table.end());
        const bool stored = a.cmp_size == a.unc_size && is_stored_chunk_table(table, a.cmp_size);
        if (!kept && !stored)
            return record_name(b, k) + " has sizes and a chunk table that are neither the backup's nor those of a "
                                       "file stored as it is";
    }
    switch (compare_dictionaries(archive_file, archive.dictionary_offset, backup_file, backup.dictionary_offset)) {
        case dictionary_match::same: return std::string();
        case dictionary_match::differs: return std::string("the name dictionary differs");
        case dictionary_match::cut_short: return std::nullopt;
    }
    return std::string();
}

}  // namespace

std::string rebuild_difference(const input_file& archive_file, const parsed_vfs& archive, const input_file& backup_file,
                               const parsed_vfs& backup) {
    return difference_of(facts_of(archive), archive_file, backup, backup_file)
        .value_or("the name dictionary is cut short");
}

std::optional<archive_summary> summarize_archive(const std::filesystem::path& archive) {
    // An archive that cannot be read as VFS3 is no update of the game's
    // either (a run cut short by a power cut can leave such a file).
    archive_summary summary;
    try {
        summary.file = open_input_file(archive);
        const parsed_vfs records = parse_vfs_file_with_folders(summary.file);
        if (!records.has_magic) return std::nullopt;
        summary.facts = facts_of(records);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return summary;
}

origin_finding compare_with_backup(const archive_summary& archive, const input_file& backup_file,
                                   const parsed_vfs& backup) {
    if (!backup.has_magic) return {};
    try {
        const std::optional<std::string> difference = difference_of(archive.facts, archive.file, backup, backup_file);
        if (!difference) return {};
        if (difference->empty()) return {archive_origin::rebuilt, {}};
        return {archive_origin::other, *difference};
    } catch (const file_read_error&) {
        return {};  // a file that shrank meanwhile: the rebuild tells
    }
}

origin_finding find_archive_origin(const std::filesystem::path& archive, const std::filesystem::path& backup) {
    const std::optional<archive_summary> summary = summarize_archive(archive);
    if (!summary) return {};
    // A backup that cannot be read stops the rebuild with its own message.
    input_file backup_file;
    parsed_vfs backup_records;
    try {
        backup_file = open_input_file(backup);
        backup_records = parse_vfs_file_with_folders(backup_file);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return {};
    }
    return compare_with_backup(*summary, backup_file, backup_records);
}

}  // namespace vfs
