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
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "rebuild_plan.h"
#include "replacement_rules.h"
#include "vfs_format.h"

namespace vfs {

inline constexpr int32_t stored_chunk_size = 131072;

// The chunk table of n bytes stored as they are (a replacement file): one
// entry -k for each chunk of k bytes (chunks of 131072 bytes, the last one
// shorter).
std::vector<int32_t> stored_chunk_table(uint64_t n);

// The failure for a record whose stored data runs past the end of the file
// read; file_noun names that file ("backup" in the rebuild).
vfs_error stored_data_outside_error(const file_record& r, uint64_t file_size, std::string_view file_noun);

// The failure for a file that does not begin with "VFS3".
vfs_error not_vfs3_error(std::string_view file_noun);

// The position in all_files of the record whose file_id is id, for every id
// from 0 to n-1. Throws unless the file_ids are exactly 0 to n-1, each once:
// the chunk tables are written in id order and need one record per id.
std::vector<size_t> file_positions_by_id(const std::vector<file_record>& all_files);

// Throws the first fault of records read from a file of file_size bytes
// (named by file_noun in the message) that makes them no sound archive, in
// the order a rebuild with this plan meets them: a group's copy whose stored
// data runs past the end of the file, group by group; then file_ids that
// are not 0 to n-1, each once. A damaged file (a page of zeros in its
// records, a file cut short) shows one of these. each_group, when given, is
// called for every group after its copy is checked (list_vfs checks the
// group's replacement files there).
void check_records_sound(const std::vector<file_record>& files, const rebuild_plan& plan, uint64_t file_size,
                         std::string_view file_noun, const std::function<void(size_t group)>& each_group = {});

// The plan of a rebuild that keeps every record: how the records' groups
// lie in a file of file_size bytes, without replacement files.
rebuild_plan plan_keeping_all(const std::vector<file_record>& files, uint64_t file_size);

// What a rebuild tells its caller as it goes; it prints nothing itself.
struct rebuild_event {
    enum class kind {
        step,         // line: one of the three progress lines
        replacing,    // record: its replacement file is about to be stored
        unsafe_path,  // record: its replacement path is never looked up; it is kept
        bytes_done,   // done of total bytes of stored data copied so far
    };
    kind what = kind::step;
    std::string_view line = {};
    const file_record* record = nullptr;
    uint64_t done = 0;
    uint64_t total = 0;
};
using rebuild_reporter = std::function<void(const rebuild_event&)>;

// New chunk tables of replaced records, which their chunk_table views point
// into; it must live as long as the records are used.
using replaced_tables = std::deque<std::vector<int32_t>>;

// Copies an open replacement file (path names it in messages) to `to` of
// the new file; returns its length. Throws "cannot read the replacement
// file: ..." when the file's length changes while it is copied (another
// program writing it): what was copied is not the file the user put there.
// on_part hears the bytes stored so far, part by part (see copy_whole_file).
uint64_t store_replacement_file(const input_file& replacement, std::string_view path, output_file& out, uint64_t to,
                                const std::function<void(uint64_t done)>& on_part = {});

// What a rebuild reads, writes, is asked and tells on the way.
struct rebuild_io {
    const input_file& backup;
    output_file& out;
    const rebuild_request& request;
    const rebuild_reporter& report;
};

// Writes the new file data block to io.out, starting at file_block_offset,
// as the plan says, and gives every record its new offset (and a replaced
// record its new sizes and chunk table, kept in new_tables). Reports the
// first progress line, the "Replacing" lines, unsafe paths and progress.
// Returns the block's length. The plan is used up: each copy's position in
// the backup becomes the group's place in the new block.
uint64_t build_data_block(const rebuild_io& io, std::vector<file_record>& all_files, rebuild_plan& plan,
                          uint64_t file_block_offset, replaced_tables& new_tables);

// Writes the complete new archive from the backup's parsed records as the
// plan says (plan_rebuild made it from these records); the records take
// their new places on the way, and the plan is used up.
void write_planned_archive(const rebuild_io& io, parsed_vfs& parsed, rebuild_plan plan);

// Writes the complete new archive made from an open backup to `out`.
// vfs_filename is the archive's name, from which the replacement folder is
// derived.
void rebuild_into(const input_file& backup, std::string_view vfs_filename, output_file& out,
                  const rebuild_reporter& report);

// The same, into memory (for tests and fuzzing).
std::vector<std::byte> rebuild_image(const input_file& backup, std::string_view vfs_filename,
                                     const rebuild_reporter& report = {});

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

// read_source for vfs_filename + ".original".
backup_archive read_backup(std::string_view vfs_filename);

// Writes the new archive made from a file that read_source gave to `out`;
// the file's records are used up (they take their new places).
void rebuild_vfs(backup_archive& backup, const rebuild_request& request, output_file& out,
                 const rebuild_reporter& report = {});

// Writes the new archive made from a backup that read_backup gave to
// `out`; the backup's records are used up (they take their new places).
void rebuild_vfs(backup_archive& backup, std::string_view vfs_filename, output_file& out,
                 const rebuild_reporter& report = {});

// Both steps: opens vfs_filename + ".original" and writes the new archive
// to `out`.
void rebuild_vfs(std::string_view vfs_filename, output_file& out, const rebuild_reporter& report = {});

}  // namespace vfs
