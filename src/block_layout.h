// The new data block's layout, worked out from the plan before a byte is
// written: the steps that write the block, and where every record's stored
// data ends up. It reads no file. The rebuild carries the steps out;
// list_vfs checks what they would meet, and the check of an archive beside
// its backup compares the archive with the offsets they give.
//
// The block visits the plan's groups in order. A group's stored data is
// copied once, from its first record that is not replaced (kept, or kept
// because its replacement path is unsafe); then each replaced record of the
// group gets its replacement file. Every piece starts on a multiple of 16,
// with zero bytes before it, and the block ends on one.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "rebuild_plan.h"
#include "vfs_format.h"

namespace vfs {

// A copy's place in the backup when its stored data does not lie wholly
// inside the backup: the rebuild fails when it reaches that copy.
inline constexpr uint64_t outside_backup = UINT64_MAX;

// One step of writing the new data block, at the place in the block that
// the layout gives its record (step_to): a million groups make a million
// steps, so a step holds no more than it must.
struct layout_step {
    enum class kind : uint8_t {
        copy,         // n bytes at `from` of the backup (or outside_backup), the stored data of `record`
        store,        // the replacement file of `record`, n bytes long
        keep_unsafe,  // `record`'s replacement path is unsafe: never looked up, the record is kept (n is 0)
    };
    kind what = kind::copy;
    uint32_t record = 0;
    uint64_t from = 0;
    uint64_t n = 0;
};

struct block_layout {
    // In ascending order of their places; the bytes that no step writes are zero.
    std::vector<layout_step> steps;
    std::vector<uint64_t> offsets;  // every record's offset in the new block, in list order
    uint64_t length = 0;            // the block's length, a multiple of 16
    uint64_t copied_bytes = 0;      // bytes the copies take out of the backup, for progress
    uint64_t stored_bytes = 0;      // bytes the replacement files take, for progress
    size_t stores = 0;              // store steps among the steps
    // The block's length were every record kept: each group's stored data
    // rounded up to 16, leaving out data outside the backup. A lying header
    // can make thousands of groups copy the whole backup; the rebuild
    // refuses a block far larger than the backup.
    uint64_t kept_length = 0;
};

// Where a step writes, bytes into the block: its record's offset there (a
// group's copy and unsafe records lie at the group's beginning).
inline uint64_t step_to(const block_layout& layout, const layout_step& step) { return layout.offsets[step.record]; }

// The same places met step by step, in order, without looking the records
// up: each step begins where the one before it ends, rounded up to 16.
struct step_places {
    uint64_t at = 0;
    // The place of the next step; moves past it. The place after the step
    // is on a multiple of 16, UINT64_MAX where that lies beyond what 64 bits
    // hold.
    uint64_t place(const layout_step& step) {
        const uint64_t here = at;
        const uint64_t end = add_capped(at, step.n);
        at = end > UINT64_MAX - (vfs_alignment - 1) ? UINT64_MAX : round_up_align(end);
        return here;
    }
};

// The length that a replaced record's file has, by the record's position.
using replaced_size = std::function<uint64_t(uint32_t record)>;

// The layout of the block that a rebuild with this plan writes from a
// backup of backup_size bytes holding the records `parsed`. Lengths are added without
// overflow: where a damaged record's sizes near 2^64 carry the block past
// what 64 bits hold, the places from there on are UINT64_MAX.
block_layout lay_out_block(const parsed_vfs& parsed, const rebuild_plan& plan, uint64_t backup_size,
                           const replaced_size& size_of = {});

// The failure for a record whose stored data runs past the end of the file
// read; file_noun names that file ("backup" in the rebuild).
vfs_error stored_data_outside_error(const parsed_vfs& parsed, const file_record& r, uint64_t file_size,
                                    std::string_view file_noun);

// Throws the first fault that a rebuild with this layout meets in records
// read from a file of file_size bytes (named by file_noun in the message)
// and that makes them no sound archive: a copy whose stored data runs past
// the end of the file, step by step; then file_ids that are not 0 to n-1,
// each once. A damaged file (a page of zeros in its records, a file cut
// short) shows one of these. each_store, when given, is called at every
// store step (list_vfs checks the replacement file there).
void check_records_sound(const parsed_vfs& parsed, const block_layout& layout, uint64_t file_size,
                         std::string_view file_noun, const std::function<void(const layout_step&)>& each_store = {});

}  // namespace vfs
