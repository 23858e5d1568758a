#include "block_layout.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "large_tables.h"

namespace vfs {

namespace {

constexpr uint32_t no_copy = UINT32_MAX;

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

private:
    const rebuild_plan& plan_;
    std::vector<uint32_t> group_of_;
    size_t group_ = 0;
};

using kind = layout_step::kind;

}  // namespace

uint64_t step_places::place(const layout_step& step) {
    const uint64_t here = at;
    at = after(at, step.n);
    return here;
}

namespace {

// The pass over the records in list order, the order in which they lie in
// memory (group order jumps about a hundred megabytes of records for a
// million files): each group's copy goes straight into step j of group j,
// its first record that is not replaced, as the group's records stand in
// list order. Returns, for each group, whether a record of it is not simply
// kept: those groups get more steps.
std::vector<bool> note_copies(const parsed_vfs& parsed, const rebuild_plan& plan, uint64_t backup_size,
                              size_t more_steps, group_walk& walk, block_layout& layout, size_t& copies) {
    const std::vector<file_record>& files = parsed.files;
    const size_t groups = group_count(plan);
    reserve_large(layout.steps, groups + more_steps);
    layout.steps.resize(groups, layout_step{kind::copy, no_copy, 0, 0});
    std::vector<bool> met(groups), visit(groups);
    for (size_t k = 0; k < files.size(); ++k) {
        const file_record& r = files[k];
        const size_t j = walk.at(k);
        const bool inside = stored_data_inside(parsed, r, backup_size);
        if (!met[j]) {
            met[j] = true;
            if (inside) layout.kept_length += round_up_align(r.cmp_size);
        }
        if (plan.kinds[k] != record_kind::kept) visit[j] = true;
        layout_step& copy = layout.steps[j];
        if (copy.record != no_copy || plan.kinds[k] == record_kind::replaced) continue;
        copy = {kind::copy, static_cast<uint32_t>(k), inside ? r.true_offset(parsed) : outside_backup, r.cmp_size};
        if (inside) layout.copied_bytes += r.cmp_size;
        ++copies;
    }
    return visit;
}

// Gives the visited groups their other steps around their copies, in
// place: the groups without a copy (every record replaced) give up their
// step, front to back; then, back to front, each visited group's unsafe
// records go before its copy and its replaced ones after it.
void spread_steps(const rebuild_plan& plan, const std::vector<bool>& visit, size_t more_steps, size_t copies,
                  std::vector<layout_step>& steps) {
    if (copies != steps.size()) std::erase_if(steps, [](const layout_step& step) { return step.record == no_copy; });
    size_t from = copies, to = copies + more_steps;
    steps.resize(to);
    for (size_t j = visit.size(); j-- > 0;) {
        if (!visit[j]) {
            steps[--to] = steps[--from];
            continue;
        }
        const std::span<const uint32_t> group = group_at(plan, j);
        bool copy = false;
        for (auto k = group.rbegin(); k != group.rend(); ++k)
            if (plan.kinds[*k] == record_kind::replaced)
                steps[--to] = {kind::store, *k, 0, 0};
            else
                copy = true;
        if (copy) steps[--to] = steps[--from];
        for (auto k = group.rbegin(); k != group.rend(); ++k)
            if (plan.kinds[*k] == record_kind::unsafe) steps[--to] = {kind::keep_unsafe, *k, 0, 0};
    }
}

// Lays out the groups in order: every record's offset (a kept record at
// its group's beginning, a replaced one at its file's step), the lengths of
// the replacement files, the block's length.
void place_groups(const rebuild_plan& plan, const std::vector<bool>& visit, const replaced_size& size_of,
                  block_layout& layout) {
    std::vector<layout_step>& steps = layout.steps;
    layout.offsets = large_vector<uint64_t>(plan.kinds.size());
    step_places places;
    size_t s = 0;
    for (size_t j = 0; j < visit.size(); ++j) {
        const uint64_t start = places.at;
        while (s < steps.size() && steps[s].what == kind::keep_unsafe) ++s;
        // A group of replaced records alone has no copy: its first step is a store.
        if (s < steps.size() && steps[s].what == kind::copy) places.place(steps[s++]);
        const std::span<const uint32_t> group = group_at(plan, j);
        for (const uint32_t k : group)
            if (plan.kinds[k] != record_kind::replaced) layout.offsets[k] = start;
        if (!visit[j]) continue;
        for (const uint32_t k : group) {
            if (plan.kinds[k] != record_kind::replaced) continue;
            const uint64_t n = size_of ? size_of(k) : 0;
            steps[s].n = n;
            layout.offsets[k] = places.place(steps[s++]);
            layout.stored_bytes = add_capped(layout.stored_bytes, n);
        }
    }
    layout.length = places.at;
}

}  // namespace

block_layout lay_out_block(const parsed_vfs& parsed, const rebuild_plan& plan, uint64_t backup_size,
                           const replaced_size& size_of) {
    block_layout layout;
    group_walk walk(plan);
    const auto more_steps = static_cast<size_t>(
        plan.kinds.size() - static_cast<size_t>(std::count(plan.kinds.begin(), plan.kinds.end(), record_kind::kept)));
    size_t copies = 0;
    const std::vector<bool> visit = note_copies(parsed, plan, backup_size, more_steps, walk, layout, copies);
    if (more_steps != 0) spread_steps(plan, visit, more_steps, copies, layout.steps);
    place_groups(plan, visit, size_of, layout);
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
