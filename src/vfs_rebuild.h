// Rebuilding an archive from its backup, with loose replacement files.
//
// The new archive carries over the backup's folder records, file records
// (all fields but offset), chunk tables and name dictionary, and lays the
// stored data out anew: groups of records that share (offset, unc_size) are
// visited in ascending order, each group's data is copied once from its
// first kept record, and every piece starts on a multiple of 16. A record
// with a file at its replacement path gets that file's bytes instead, stored
// as they are with a chunk table of negated 128 KiB chunk lengths.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "block_layout.h"
#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "rebuild_events.h"
#include "rebuild_plan.h"
#include "replacement_rules.h"
#include "vfs_format.h"

namespace vfs {

// Copies an open replacement file (path names it in messages) to `to` of
// the new file; returns its length. Throws "cannot read the replacement
// file: ..." when the file's length changes while it is copied (another
// program writing it): what was copied is not the file the user put there.
// on_part hears the bytes stored so far, part by part (see copy_whole_file).
uint64_t store_replacement_file(const input_file& replacement, std::string_view path, output_file& out, uint64_t to,
                                const std::function<void(uint64_t done)>& on_part = {});

// Reads an open replacement file whole into `room`, which is as long as the
// file was when it was opened: a small file goes straight into the buffer
// that the stored data around it is written from. Throws as
// store_replacement_file does when the file's length changes meanwhile.
void read_replacement_file(const input_file& replacement, std::string_view path, std::span<std::byte> room);

// What a rebuild reads, writes, is asked and tells on the way.
struct rebuild_io {
    const input_file& backup;
    output_file& out;
    const rebuild_request& request;
    const rebuild_reporter& report;
};

// Writes the new file data block to io.out, starting at file_block_offset,
// in ascending order, by carrying out the layout's steps. (The rebuild gives
// a replaced record the sizes and chunk table of its file before that, when
// it writes the header block, and every record its new offset after it, when
// it reads the header block back.)
// A replacement file must still have the length the layout gave it. Reports
// the first progress line, the "Replacing" lines, unsafe paths and
// progress. Returns the block's length.
uint64_t build_data_block(const rebuild_io& io, parsed_vfs& parsed, const block_layout& layout,
                          uint64_t file_block_offset);

// A backup open for reading, and its records as the reader gives them.
struct backup_archive {
    input_file file;
    parsed_vfs records;
};

// Opens the file that request names to be read (request.backup) and reads
// its records. Fails as the rebuild does: the message names that file and
// what is wrong with it (on a first run, when the file read is the archive
// itself, "the archive").
backup_archive read_source(const rebuild_request& request);

// The same for a file already open (bytes in memory, for tests and
// fuzzing), taken as the file that request names.
backup_archive read_source(input_file file, const rebuild_request& request);

// The one way into a rebuild: writes the new archive made from a file that
// read_source gave to `out`, as `plan` says (when null, as plan_rebuild
// decides now from request.replacement_folder). The file's records are used
// up: they take their new places.
void rebuild_vfs(backup_archive& source, const rebuild_request& request, output_file& out,
                 const rebuild_reporter& report = {}, const rebuild_plan* plan = nullptr);

}  // namespace vfs
