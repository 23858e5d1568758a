#include "vfs_origin.h"

#include <algorithm>
#include <new>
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

std::string record_name(const file_record& r, size_t k) {
    return "file record " + std::to_string(k) + " (\"" + inner_path(r) + "\")";
}

// Whether the dictionaries (from dictionary_offset to the end of each
// file) hold the same bytes; read in parts, so that memory holds a part.
bool same_dictionary(const input_file& a, uint64_t a_start, const input_file& b, uint64_t b_start) {
    if (a_start > a.size || b_start > b.size || a.size - a_start != b.size - b_start) return false;
    const uint64_t n = a.size - a_start;
    constexpr uint64_t part = uint64_t(1) << 20;
    std::vector<std::byte> x(static_cast<size_t>(std::min(n, part))), y(x.size());
    for (uint64_t done = 0; done < n;) {
        const size_t want = static_cast<size_t>(std::min(n - done, part));
        read_at(a, a_start + done, {x.data(), want});
        read_at(b, b_start + done, {y.data(), want});
        if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(want), y.begin())) return false;
        done += want;
    }
    return true;
}

}  // namespace

std::string rebuild_difference(const input_file& archive_file, const parsed_vfs& archive,
                               const input_file& backup_file, const parsed_vfs& backup) {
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
        const file_record& a = archive.files[k];
        const file_record& b = backup.files[k];
        if (a.crc != b.crc) return record_name(a, k) + " has another crc";
        if (a.file_id != b.file_id) return record_name(a, k) + " has another file_id";
        if (a.flags != b.flags) return record_name(a, k) + " has other flags";
        if (a.folder_id != b.folder_id) return record_name(a, k) + " has another folder_id";
        const bool kept = a.cmp_size == b.cmp_size && a.unc_size == b.unc_size &&
                          std::equal(a.chunk_table.begin(), a.chunk_table.end(), b.chunk_table.begin(),
                                     b.chunk_table.end());
        const bool stored = a.cmp_size == a.unc_size && is_stored_chunk_table(a.chunk_table, a.cmp_size);
        if (!kept && !stored)
            return record_name(a, k) + " has sizes and a chunk table that are neither the backup's nor those of a "
                                       "file stored as it is";
    }
    if (!same_dictionary(archive_file, archive.dictionary_offset, backup_file, backup.dictionary_offset))
        return "the name dictionary differs";
    return {};
}

origin_finding find_archive_origin(const std::filesystem::path& archive, const std::filesystem::path& backup) {
    // An archive that cannot be read as VFS3 is no update of the game's
    // either (a run killed by a power cut leaves such files behind).
    input_file archive_file;
    parsed_vfs archive_records;
    try {
        archive_file = open_input_file(archive);
        archive_records = parse_vfs_file_with_folders(archive_file);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return {};
    }
    if (!archive_records.has_magic) return {};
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
    if (!backup_records.has_magic) return {};
    try {
        std::string difference = rebuild_difference(archive_file, archive_records, backup_file, backup_records);
        if (difference.empty()) return {archive_origin::rebuilt, {}};
        return {archive_origin::other, std::move(difference)};
    } catch (const file_read_error&) {
        return {};  // a file that shrank meanwhile: the rebuild tells
    }
}

}  // namespace vfs
