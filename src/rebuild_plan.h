// The plan of a rebuild: what the next rebuild of an archive does with each
// of its backup's records, decided once and in one place. The rebuild
// executes the plan; list_vfs prints and checks the same plan, so that the
// listing cannot predict a rebuild that the tool does not do.
//
// The new data block visits the records in groups: records that share
// (offset, unc_size) form one group, and groups come in ascending order of
// (offset, unc_size), the records of a group in list order. A group's stored
// data is copied once, from its first record that is not replaced (kept, or
// kept because its replacement path is unsafe); then each replaced record of
// the group gets its replacement file. Every piece starts on a multiple of
// 16, with zero bytes before it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "replacement_rules.h"
#include "vfs_format.h"

namespace vfs {

// What a rebuild is asked to do, with the one archive name the user gave
// taken apart into what each use of it means.
struct rebuild_request {
    std::string archive;             // the archive's name as given: messages and "Rebuilding {}..."
    std::string backup;              // the file read: the archive's name + ".original"
    std::string replacement_folder;  // where replacement files are looked up: "data" for "data.vfs"
};

// The request for the archive named vfs_filename (relative to the current
// folder).
rebuild_request request_for(std::string_view vfs_filename);

// The request of an archive's first run, before its backup exists: the
// archive itself is read, and becomes the backup only once the new archive
// is complete.
rebuild_request first_run_request_for(std::string_view vfs_filename);

// The records divided into groups: their positions in group order, and
// where each group begins in that order (and, last, the number of records).
// An archive holds at most 2^32 - 1 file records.
struct record_groups {
    std::vector<uint32_t> order;
    std::vector<uint32_t> starts;
    bool in_list_order = false;  // order is 0, 1, 2, ...: the records stand in the order of their data
};
record_groups group_records(const std::vector<file_record>& files);

// Marks a group that copies nothing from the backup: all its records are
// replaced.
inline constexpr uint32_t no_copy = UINT32_MAX;

// Where a group's copy comes from in the backup.
struct group_copy {
    uint64_t from = 0;
    uint64_t n = 0;
};
inline constexpr uint64_t outside_backup = UINT64_MAX;

struct rebuild_plan {
    record_groups groups;
    std::vector<record_kind> kinds;  // for every record, in list order
    // For every group: the position of the record whose stored data is
    // copied (the group's first record that is not replaced), or no_copy.
    std::vector<uint32_t> copy_from;
    // For every group: whether any of its records is not simply kept
    // (replaced, or kept because its path is unsafe). Only those groups'
    // records are visited while the block is written; the others' records
    // lie scattered in memory where the groups are not in list order.
    std::vector<bool> not_all_kept;
    // Where the records do not stand in the order of their data: for every
    // group with a copy, where that record's stored data lies in the backup
    // (from = outside_backup where it does not lie wholly inside it: the
    // group fails when the rebuild reaches it), so that the rebuild walks
    // the groups without visiting the records far apart in memory; and
    // every record's group. Both empty where the records stand in data
    // order, and the walk through the groups is one through the records.
    std::vector<group_copy> copies;
    std::vector<uint32_t> group_of;
    // The bytes that the copies take out of the backup, for progress.
    uint64_t copied_bytes = 0;
    // The new block's length were every record kept: each group's copy
    // rounded up to 16, leaving out copies whose stored data lies outside
    // the backup (their group fails when it is reached). A lying header can
    // make thousands of groups copy the whole backup; the rebuild refuses a
    // block far larger than the backup.
    uint64_t kept_block = 0;
    // Backup positions, ascending, of the groups' copies of at least
    // large_copy bytes: the pieces that are not read together with their
    // neighbours, at which the reads of small pieces stop.
    std::vector<uint64_t> large_starts;
};

// Plans the rebuild of an archive whose backup (backup_size bytes) holds
// `files`, with the replacement files now in replacement_folder. Each
// replacement path is looked up once, here. large_copy: see large_starts.
rebuild_plan plan_rebuild(const std::vector<file_record>& files, uint64_t backup_size,
                          const std::string& replacement_folder, uint64_t large_copy);

// The second half of planning: each group's copy, and the byte counts, from
// the plan's groups and kinds (which a test may change in between). One
// pass over the records in list order, the order in which they lie in
// memory: group order jumps about a hundred megabytes of records for a
// million files.
void decide_copies(rebuild_plan& plan, const std::vector<file_record>& files, uint64_t backup_size,
                   uint64_t large_copy);

// The records of group j of the plan, in list order.
inline std::span<const uint32_t> group_at(const rebuild_plan& plan, size_t j) {
    const record_groups& g = plan.groups;
    return {g.order.data() + g.starts[j], g.starts[j + 1] - g.starts[j]};
}

inline size_t group_count(const rebuild_plan& plan) { return plan.groups.starts.size() - 1; }

// Where group j's copy comes from: the plan's note of it, or the record
// itself where the plan keeps none. Only for a group with a copy.
group_copy copy_of_group(const rebuild_plan& plan, const std::vector<file_record>& files, size_t j,
                         uint64_t backup_size);

// Whether the cmp_size bytes at r.true_offset lie wholly inside a file of
// file_size bytes. A group's copy is read from one record and needs this
// of that record.
bool stored_data_inside(const file_record& r, uint64_t file_size);

}  // namespace vfs
