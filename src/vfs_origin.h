// Whether an archive is one that the rebuild could have made from a backup.
// The tool writes every archive from its backup; an archive beside the
// backup that it could not have made from it came from somewhere else (most
// often a game update), and rebuilding over it would undo that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>

#include "input_file.h"
#include "vfs_format.h"

namespace vfs {

// The first difference that shows that `archive` is not what a rebuild of
// `backup` gives, with or without replacement files; empty when it could be
// one. A rebuild keeps the folder records, the number and order of the file
// records with their crc, file_id, flags and folder_id, and the name
// dictionary byte for byte; each record has the backup's sizes and chunk
// table, or those of a file stored as it is (cmp_size equal to unc_size and
// stored_chunk_table of that size). Offsets are laid out anew and are not
// compared; of the files only the dictionaries are read, never the data.
std::string rebuild_difference(const input_file& archive_file, const parsed_vfs& archive, const input_file& backup_file,
                               const parsed_vfs& backup);

enum class archive_origin {
    rebuilt,  // the rebuild could have made the archive from the backup
    other,    // a readable VFS3 archive that the rebuild could not have made from it
    unknown,  // the archive is missing, damaged or not VFS3, or the backup cannot be read as one
};

struct origin_finding {
    archive_origin origin = archive_origin::unknown;
    std::string difference;  // for other: the first difference found
};

// Opens and reads the records of both files and compares them.
origin_finding find_archive_origin(const std::filesystem::path& archive, const std::filesystem::path& backup);

// What the comparison needs of the archive's records, without the names
// and views of its parsed_vfs: so that the archive's records can be dropped
// before the backup's are read, and memory holds one archive's records at
// a time (and these facts), as the rebuild does.
struct record_facts {
    uint64_t cmp_size = 0;
    uint64_t unc_size = 0;
    uint32_t crc = 0;
    int32_t file_id = 0;
    int32_t flags = 0;
    int32_t folder_id = 0;
    size_t table_start = 0;  // its chunk table: entries from here to the next record's table_start
};

struct archive_facts {
    std::vector<folder_record> folders;  // without their paths
    std::vector<record_facts> files;
    std::vector<int32_t> entries;
    uint64_t dictionary_offset = 0;
};

// An archive open for reading and what the comparison needs of its
// records.
struct archive_summary {
    input_file file;
    archive_facts facts;
};

// Reads the archive's records and keeps their facts; nullopt for an
// archive that is missing, damaged or not VFS3.
std::optional<archive_summary> summarize_archive(const std::filesystem::path& archive);

// Compares an archive's facts with a backup already open and read (the
// rebuild reads the backup once for both).
origin_finding compare_with_backup(const archive_summary& archive, const input_file& backup_file,
                                   const parsed_vfs& backup);

}  // namespace vfs
