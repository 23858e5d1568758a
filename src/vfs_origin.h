// Whether an archive is one that the rebuild could have made from a backup.
// The tool writes every archive from its backup; an archive beside the
// backup that it could not have made from it came from somewhere else (most
// often a game update), and rebuilding over it would undo that.
#pragma once

#include <filesystem>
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
std::string rebuild_difference(const input_file& archive_file, const parsed_vfs& archive,
                               const input_file& backup_file, const parsed_vfs& backup);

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

// The same with the backup already open and read (the rebuild reads it
// once for both).
origin_finding find_archive_origin(const std::filesystem::path& archive, const input_file& backup_file,
                                   const parsed_vfs& backup);

}  // namespace vfs
