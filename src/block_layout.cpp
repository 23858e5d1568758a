#include "block_layout.h"

#include <string>
#include <utility>

#include "large_tables.h"

namespace vfs {

namespace {

constexpr uint32_t no_copy = UINT32_MAX;

uint64_t add_capped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The place after n bytes at `at`, on a multiple of 16; UINT64_MAX where
// that lies beyond what 64 bits hold.
uint64_t after(uint64_t at, uint64_t n) {
    const uint64_t end = add_capped(at, n);
    return end > UINT64_MAX - (vfs_alignment - 1) ? UINT64_MAX : round_up_align(end);
}

// The group of each record, met in list order: counted along where the
// groups stand in list order, else looked up in a table made once.
class group_walk {
public:
    explicit group_walk(const rebuild_plan& plan) : plan_(plan) {
        if (plan.groups.in_list_order) return;
        group_of_ = large_vector<uint32_t>(plan.kinds.size());
        for (size_t j = 0; j < group_count(plan); ++j)
            for (const uint32_t k : group_at(plan, j)) group_of_[k] = static_cast<uint32_t>(j);
    }
    // The group of record k; k counts up from 0 by one where the groups are
    // in list order.
    size_t at(size_t k) {
        if (!group_of_.empty()) return group_of_[k];
        while (plan_.groups.starts[group_ + 1] <= k) ++group_;
        return group_;
    }
    // Back to record 0, for another pass.
    void restart() { group_ = 0; }

private:
    const rebuild_plan& plan_;
    std::vector<uint32_t> group_of_;
    size_t group_ = 0;
};

// What the walk through the groups needs of each, found in one pass over
// the records in list order, the order in which they lie in memory: group
// order jumps about a hundred megabytes of records for a million files.
struct group_notes {
    std::vector<uint32_t> copy_record;  // the record whose stored data is copied, or no_copy
    std::vector<uint64_t> copy_from;    // where it lies in the backup, or outside_backup
    std::vector<uint64_t> copy_n;
    std::vector<bool> visit;  // a record of the group is not simply kept: its records are visited
    size_t steps = 0;
};

group_notes note_groups(const parsed_vfs& parsed, const rebuild_plan& plan, uint64_t backup_size, group_walk& walk,
                        block_layout& layout) {
    const std::vector<file_record>& files = parsed.files;
    const size_t groups = group_count(plan);
    group_notes notes{large_vector<uint32_t>(groups), large_vector<uint64_t>(groups), large_vector<uint64_t>(groups),
                      std::vector<bool>(groups), 0};
    std::fill(notes.copy_record.begin(), notes.copy_record.end(), no_copy);
    std::vector<bool> met(groups);
    // A group's records stand in list order, so the first of them met here
    // is the group's first record, and the first not replaced is its copy.
    for (size_t k = 0; k < files.size(); ++k) {
        const file_record& r = files[k];
        const size_t j = walk.at(k);
        const bool inside = stored_data_inside(parsed, r, backup_size);
        if (!met[j]) {
            met[j] = true;
            if (inside) layout.kept_length += round_up_align(r.cmp_size);
        }
        if (plan.kinds[k] != record_kind::kept) {
            notes.visit[j] = true;
            ++notes.steps;
        }
        if (notes.copy_record[j] != no_copy || plan.kinds[k] == record_kind::replaced) continue;
        notes.copy_record[j] = static_cast<uint32_t>(k);
        notes.copy_from[j] = inside ? r.true_offset(parsed) : outside_backup;
        notes.copy_n[j] = r.cmp_size;
        if (inside) layout.copied_bytes += r.cmp_size;
        ++notes.steps;
    }
    return notes;
}

// Lays out the groups in order; returns where each begins. Each group's
// beginning takes the place of its copy's position in the backup once that
// is used, so that memory holds one of the two.
std::vector<uint64_t> place_groups(const rebuild_plan& plan, group_notes& notes, const replaced_size& size_of,
                                   block_layout& layout) {
    using kind = layout_step::kind;
    std::vector<uint64_t> starts = std::move(notes.copy_from);
    reserve_large(layout.steps, notes.steps);
    uint64_t length = 0;
    for (size_t j = 0; j < starts.size(); ++j) {
        const uint64_t from = std::exchange(starts[j], length);
        if (notes.visit[j])
            for (const uint32_t k : group_at(plan, j))
                if (plan.kinds[k] == record_kind::unsafe) layout.steps.push_back({kind::keep_unsafe, k, 0, length, 0});
        if (notes.copy_record[j] != no_copy) {
            layout.steps.push_back({kind::copy, notes.copy_record[j], from, length, notes.copy_n[j]});
            length = after(length, notes.copy_n[j]);
        }
        if (!notes.visit[j]) continue;
        for (const uint32_t k : group_at(plan, j)) {
            if (plan.kinds[k] != record_kind::replaced) continue;
            const uint64_t n = size_of ? size_of(k) : 0;
            layout.steps.push_back({kind::store, k, 0, length, n});
            length = after(length, n);
        }
    }
    layout.length = length;
    return starts;
}

}  // namespace

block_layout lay_out_block(const parsed_vfs& parsed, const rebuild_plan& plan, uint64_t backup_size,
                           const replaced_size& size_of) {
    const std::vector<file_record>& files = parsed.files;
    block_layout layout;
    group_walk walk(plan);
    std::vector<uint64_t> starts;
    {
        group_notes notes = note_groups(parsed, plan, backup_size, walk, layout);
        starts = place_groups(plan, notes, size_of, layout);
    }
    // A kept record lies at its group's beginning, a replaced one at its
    // file's step.
    layout.offsets = large_vector<uint64_t>(files.size());
    walk.restart();
    for (size_t k = 0; k < files.size(); ++k) {
        const size_t j = walk.at(k);
        if (plan.kinds[k] != record_kind::replaced) layout.offsets[k] = starts[j];
    }
    for (const layout_step& step : layout.steps)
        if (step.what == layout_step::kind::store) layout.offsets[step.record] = step.to;
    return layout;
}

vfs_error stored_data_outside_error(const parsed_vfs& parsed, const file_record& r, uint64_t file_size,
                                    std::string_view file_noun) {
    return vfs_error("the stored data of file record " + std::to_string(r.i(parsed)) + " (\"" + inner_path(parsed, r) +
                     "\"), " + std::to_string(r.cmp_size) + " bytes at byte " + std::to_string(r.true_offset(parsed)) +
                     ", runs past the end of the " + std::string(file_noun) + " (" + std::to_string(file_size) +
                     " bytes)");
}

void check_records_sound(const parsed_vfs& parsed, const block_layout& layout, uint64_t file_size,
                         std::string_view file_noun, const std::function<void(const layout_step&)>& each_store) {
    const std::vector<file_record>& files = parsed.files;
    for (const layout_step& step : layout.steps) {
        if (step.what == layout_step::kind::copy && !stored_data_inside(parsed, files[step.record], file_size))
            throw stored_data_outside_error(parsed, files[step.record], file_size, file_noun);
        if (step.what == layout_step::kind::store && each_store) each_store(step);
    }
    file_positions_by_id(files);
}

}  // namespace vfs
