#include "block_layout.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "large_tables.h"

namespace vfs {

namespace {

using kind = layout_step::kind;

// Lays out one group at the place where the steps so far end: its unsafe
// records, then its copy (from its first record that is not replaced),
// then the files of its replaced records, each record's offset with them
// (every record that is not replaced lies at the group's beginning).
void lay_out_group(const parsed_vfs& parsed, const rebuild_plan& plan, std::span<const uint32_t> group,
                   uint64_t backup_size, const replaced_size& size_of, step_places& places, block_layout& layout) {
    const uint64_t start = places.at;
    // The group's records in list order: the first of them stands for the
    // group's stored data were every record kept.
    const file_record& first = parsed.files[group.front()];
    const bool first_inside = stored_data_inside(parsed, first, backup_size);
    if (first_inside) layout.kept_length += round_up_align(first.cmp_size);
    uint32_t copy_from = UINT32_MAX;
    for (const uint32_t k : group) {
        const record_kind what = plan.kinds[k];
        if (what == record_kind::unsafe) layout.steps.push_back({kind::keep_unsafe, k, 0, 0});
        if (what != record_kind::replaced && copy_from == UINT32_MAX) copy_from = k;
    }
    if (copy_from != UINT32_MAX) {
        const file_record& r = parsed.files[copy_from];
        const bool inside = copy_from == group.front() ? first_inside : stored_data_inside(parsed, r, backup_size);
        layout.steps.push_back({kind::copy, copy_from, inside ? r.true_offset(parsed) : outside_backup, r.cmp_size});
        if (inside) layout.copied_bytes += r.cmp_size;
        places.place(layout.steps.back());
    }
    for (const uint32_t k : group) {
        const record_kind what = plan.kinds[k];
        if (what != record_kind::replaced) {
            layout.offsets[k] = start;
            continue;
        }
        const uint64_t n = size_of ? size_of(k) : 0;
        layout.steps.push_back({kind::store, k, 0, n});
        layout.offsets[k] = places.place(layout.steps.back());
        layout.stored_bytes = add_capped(layout.stored_bytes, n);
        ++layout.stores;
    }
}

}  // namespace

block_layout lay_out_block(const parsed_vfs& parsed, const rebuild_plan& plan, uint64_t backup_size,
                           const replaced_size& size_of) {
    block_layout layout;
    const size_t groups = group_count(plan);
    const auto more_steps = static_cast<size_t>(
        plan.kinds.size() - static_cast<size_t>(std::count(plan.kinds.begin(), plan.kinds.end(), record_kind::kept)));
    // A copy a group at most, and a step for every record that is not kept.
    reserve_large(layout.steps, groups + more_steps);
    layout.offsets = large_vector<uint64_t>(plan.kinds.size());
    step_places places;
    // Group order jumps about the records (a hundred megabytes of them for
    // a million files) where their data lies in another order: the record
    // and the offset a few groups ahead are asked for early, so that the
    // memory's latency is not paid group after group.
    const std::vector<uint32_t>& order = plan.groups.order;
    const std::vector<uint32_t>& starts = plan.groups.starts;
    constexpr size_t ahead = 16;
    for (size_t j = 0; j < groups; ++j) {
        if (j + ahead < groups) {
            const uint32_t k = order[starts[j + ahead]];
            prefetch(&parsed.files[k]);
            prefetch(&layout.offsets[k]);
        }
        lay_out_group(parsed, plan, group_at(plan, j), backup_size, size_of, places, layout);
    }
    layout.length = places.at;
    return layout;
}

vfs_error stored_data_outside_error(const parsed_vfs& parsed, const file_record& r, uint64_t file_size,
                                    std::string_view file_noun) {
    return vfs_error("the stored data of file record " + std::to_string(r.position_in(parsed)) + " (\"" +
                     inner_path(parsed, r) + "\"), " + std::to_string(r.cmp_size) + " bytes at " +
                     stored_data_place(parsed, r) + ", runs past the end of the " + std::string(file_noun) + " (" +
                     std::to_string(file_size) + " bytes)");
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
