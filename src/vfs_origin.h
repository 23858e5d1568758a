// Whether an archive is one that the rebuild could have made from a backup.
// The tool writes every archive from its backup; an archive beside the
// backup that it could not have made from it came from somewhere else (most
// often a game update), and rebuilding over it would undo that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "input_file.h"
#include "vfs_format.h"

namespace vfs {

enum class archive_origin {
    rebuilt,     // a rebuild of the backup could have made it, or it is the backup put back
    damaged,     // missing, or no sound archive (cut short, zeros, no VFS3 mark, records that contradict
                 // each other): nothing of value is lost when it is rebuilt
    other,       // a sound archive that no rebuild of the backup gives, or another version of the format
    unreadable,  // a system error kept it from being read for the check
};

// The check's verdict on an archive.
struct origin_finding {
    archive_origin origin = archive_origin::damaged;
    std::string difference;  // for other: the first difference found; for unreadable: the error
};

// Whether a rebuild may replace an archive of this origin. The check fails
// closed: only an archive that the tool wrote, the backup itself, or one
// that holds nothing readable is replaced.
inline bool may_rebuild_over(const origin_finding& f) {
    return f.origin == archive_origin::rebuilt || f.origin == archive_origin::damaged;
}

// An archive open for reading, and its records as the reader gave them
// without names and folder paths (the backup names each record in the
// comparison's messages). The comparison lets go of the records once it has
// taken from them what the layout's comparison needs, before that layout is
// made: memory then holds little more than the rebuild will.
struct archive_summary {
    input_file file;
    parsed_vfs records;
};

// The archive read for the comparison: its summary when it is a sound VFS3
// archive, else the finding that already decides (damaged, unreadable, or
// other for another version of the format). Names are taken as bytes: a
// name that is not UTF-8 is compared like any other.
struct archive_reading {
    std::optional<archive_summary> summary;
    origin_finding finding;
};
archive_reading summarize_archive(const std::filesystem::path& archive);

// Compares an archive's summary with a backup already open and read (the
// rebuild reads the backup once for both). A rebuild keeps the folder
// records, the number and order of the file records with their crc,
// file_id, flags and folder_id, the name dictionary byte for byte, and the
// stored data of every record it keeps; each record has the backup's sizes
// and chunk table, or those of a file stored as it is (cmp_size equal to
// unc_size, chunk table of 131072-byte chunks); and the data lies where the
// rebuild puts it for these sizes: every offset, the chunk-table block and
// the dictionary, and so the file's length. The stored data of the records
// kept is compared with the backup's in large sequential reads through a
// few buffers of fixed size. The archive's records are used up.
//
// Where a record has the form of a stored replacement file (and a rebuild
// may have put one there), its stored data is the backup's or the bytes of
// the file now at its replacement path in check.replacement_folder: then a
// rebuild gives the same and nothing is lost. With check.read false (the
// archive is known as the tool's own unchanged output) no stored byte is
// read; the records, the layout and the dictionary are still compared.
struct stored_data_check {
    bool read = true;
    std::string replacement_folder;  // as the rebuild takes it; empty: no file looked up
};
origin_finding compare_with_backup(archive_summary& archive, const input_file& backup_file, const parsed_vfs& backup,
                                   const stored_data_check& check = {});

// Both steps, with the backup opened and read here.
origin_finding find_archive_origin(const std::filesystem::path& archive, const std::filesystem::path& backup,
                                   const stored_data_check& check = {});

}  // namespace vfs
