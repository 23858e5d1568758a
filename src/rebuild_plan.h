// The plan of a rebuild: what the next rebuild of an archive does with each
// of its backup's records, decided once and in one place. The rebuild
// executes the plan; list_vfs prints and checks the same plan, so that the
// listing cannot predict a rebuild that the tool does not do.
//
// The new data block visits the records in groups: records that share
// (offset, unc_size) form one group, and groups come in ascending order of
// (offset, unc_size), the records of a group in list order.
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

// What the next rebuild does with each record: the decisions alone. Where
// each piece then goes in the new data block follows from them (see
// block_layout.h).
struct rebuild_plan {
    record_groups groups;
    std::vector<record_kind> kinds;  // for every record, in list order
};

// Plans the rebuild of an archive whose backup holds `files`, with the
// replacement files now in replacement_folder. Each replacement path is
// looked up once, here.
rebuild_plan plan_rebuild(const parsed_vfs& parsed, const std::string& replacement_folder);

// The plan of a rebuild that keeps every record: how the records' groups
// lie, without replacement files.
rebuild_plan plan_keeping_all(const std::vector<file_record>& files);

// The records of group j of the plan, in list order.
inline std::span<const uint32_t> group_at(const rebuild_plan& plan, size_t j) {
    const record_groups& g = plan.groups;
    return {g.order.data() + g.starts[j], g.starts[j + 1] - g.starts[j]};
}

inline size_t group_count(const rebuild_plan& plan) { return plan.groups.starts.size() - 1; }

// Whether the cmp_size bytes at r.true_offset(p) lie wholly inside a file
// of file_size bytes. A group's copy is read from one record and needs this
// of that record.
inline bool stored_data_inside(const parsed_vfs& p, const file_record& r, uint64_t file_size) {
    const uint64_t at = r.true_offset(p);
    const bool wrapped = at < r.offset;
    return !wrapped && at <= file_size && r.cmp_size <= file_size - at;
}

}  // namespace vfs
