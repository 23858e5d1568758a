#include "rebuild_plan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <optional>
#include <utility>

#include "large_tables.h"

namespace vfs {

rebuild_request request_for(std::string_view vfs_filename) {
    return {std::string(vfs_filename), backup_name_for(vfs_filename), replacement_folder_for(vfs_filename)};
}

rebuild_request first_run_request_for(std::string_view vfs_filename) {
    rebuild_request request = request_for(vfs_filename);
    request.backup = request.archive;
    return request;
}

namespace {

// A record's place in group order, as one compact key: sorting these
// compares values next to each other instead of records far apart.
struct group_key {
    uint64_t offset;
    uint64_t unc_size;
    size_t k;
    bool operator<(const group_key& o) const {
        if (offset != o.offset) return offset < o.offset;
        if (unc_size != o.unc_size) return unc_size < o.unc_size;
        return k < o.k;
    }
};

// Where each group begins in group order, found from the records in that
// order: `same(j)` says whether position j has the (offset, unc_size) of
// position j - 1.
template <class Same>
std::vector<uint32_t> starts_of_groups(size_t n, Same same) {
    std::vector<uint32_t> starts;
    for (size_t j = 0; j < n; ++j)
        if (j == 0 || !same(j)) starts.push_back(static_cast<uint32_t>(j));
    starts.push_back(static_cast<uint32_t>(n));
    return starts;
}

// Sorts keys by their `bits` bits from bit `low` up, keeping the order of
// keys whose bits there are equal: a least-significant-digit radix sort,
// 11 bits a pass, that skips the passes in which every key has the same
// digit. Three passes over 8 bytes a key cost far less than the
// comparisons of a sort, which jump about a million keys.
void radix_sort(std::vector<uint64_t>& keys, unsigned low, unsigned bits) {
    constexpr unsigned digit_bits = 11;
    constexpr size_t buckets = size_t(1) << digit_bits;
    const unsigned passes = (bits + digit_bits - 1) / digit_bits;
    std::vector<std::array<uint32_t, buckets>> counts(passes);
    for (const uint64_t key : keys)
        for (unsigned p = 0; p < passes; ++p) ++counts[p][((key >> low) >> (p * digit_bits)) & (buckets - 1)];
    std::vector<uint64_t> other = large_vector<uint64_t>(keys.size());
    for (unsigned p = 0; p < passes; ++p) {
        std::array<uint32_t, buckets>& count = counts[p];
        if (std::find(count.begin(), count.end(), keys.size()) != count.end()) continue;  // one digit for all
        uint32_t sum = 0;
        for (uint32_t& c : count) sum += std::exchange(c, sum);
        const unsigned shift = low + p * digit_bits;
        for (const uint64_t key : keys) other[count[(key >> shift) & (buckets - 1)]++] = key;
        keys.swap(other);
    }
}

// Group order by radix sort, where a record's offset and its position fit
// in 64 bits together (offset above, position below: sorting by the offset
// keeps the positions of equal offsets ascending). Records that share an
// offset with another unc_size are then put in unc_size order; they are
// few, and short runs. Empty when an offset is too large to fit.
std::optional<record_groups> groups_by_radix_sort(const std::vector<file_record>& files) {
    const size_t n = files.size();
    const auto k_bits = std::max(1u, static_cast<unsigned>(std::bit_width(n - 1)));
    const uint64_t too_large = ~uint64_t(0) << (64 - k_bits);
    std::vector<uint64_t> keys = large_vector<uint64_t>(n);
    uint64_t all_offsets = 0;
    for (size_t k = 0; k < n; ++k) {
        all_offsets |= files[k].offset;
        keys[k] = files[k].offset << k_bits | k;
    }
    if ((all_offsets & too_large) != 0) return std::nullopt;
    radix_sort(keys, k_bits, static_cast<unsigned>(std::bit_width(all_offsets)));

    record_groups g;
    g.order = large_vector<uint32_t>(n);
    reserve_large(g.starts, n + 1);
    const uint64_t k_mask = (uint64_t(1) << k_bits) - 1;
    const auto offset_at = [&](size_t j) { return keys[j] >> k_bits; };
    const auto by_unc_size = [&](uint32_t a, uint32_t b) { return files[a].unc_size < files[b].unc_size; };
    // Only records in a run of one offset need their unc_size, which lies
    // in records far apart: those a few positions ahead are asked for early.
    constexpr size_t ahead = 16;
    size_t fetched = 0;
    const auto fetch_up_to = [&](size_t until) {
        for (; fetched < until; ++fetched) {
            const bool in_run = (fetched > 0 && offset_at(fetched) == offset_at(fetched - 1)) ||
                                (fetched + 1 < n && offset_at(fetched + 1) == offset_at(fetched));
            if (in_run) prefetch(&files[keys[fetched] & k_mask].unc_size);
        }
    };
    for (size_t j = 0; j < n;) {
        size_t end = j + 1;
        while (end < n && offset_at(end) == offset_at(j)) ++end;
        for (size_t i = j; i < end; ++i) g.order[i] = static_cast<uint32_t>(keys[i] & k_mask);
        g.starts.push_back(static_cast<uint32_t>(j));
        fetch_up_to(std::min(n, end + ahead));
        if (end - j == 1) {
            j = end;
            continue;
        }
        const auto first = g.order.begin() + static_cast<ptrdiff_t>(j),
                   last = g.order.begin() + static_cast<ptrdiff_t>(end);
        // Runs of one offset are short as a rule: an insertion sort, which
        // keeps list order among equal ones and allocates nothing.
        if (end - j > 32)
            std::stable_sort(first, last, by_unc_size);
        else
            for (auto it = first + 1; it < last; ++it)
                for (auto at = it; at != first && by_unc_size(*at, *(at - 1)); --at) std::iter_swap(at, at - 1);
        // A group begins wherever the unc_size changes within the run.
        for (size_t i = j + 1; i < end; ++i)
            if (files[g.order[i]].unc_size != files[g.order[i - 1]].unc_size)
                g.starts.push_back(static_cast<uint32_t>(i));
        j = end;
    }
    g.starts.push_back(static_cast<uint32_t>(n));
    return g;
}

}  // namespace

record_groups group_records(const std::vector<file_record>& files) {
    const auto key_at = [&](size_t k) { return std::pair(files[k].offset, files[k].unc_size); };
    // Records usually stand in the order of their data already (the tool
    // writes them so): then there is nothing to sort.
    size_t sorted = 1;
    while (sorted < files.size() && key_at(sorted - 1) <= key_at(sorted)) ++sorted;
    if (sorted >= files.size()) {
        record_groups g;
        g.order = large_vector<uint32_t>(files.size());
        std::iota(g.order.begin(), g.order.end(), uint32_t(0));
        g.starts = starts_of_groups(files.size(), [&](size_t k) { return key_at(k) == key_at(k - 1); });
        g.in_list_order = true;
        return g;
    }
    if (std::optional<record_groups> g = groups_by_radix_sort(files)) return std::move(*g);
    // Offsets too large to share 64 bits with the positions (a damaged
    // header): compare whole keys.
    std::vector<group_key> keys = large_vector<group_key>(files.size());
    for (size_t j = 0; j < files.size(); ++j) keys[j] = {files[j].offset, files[j].unc_size, j};
    std::sort(keys.begin(), keys.end());
    record_groups g;
    g.order = large_vector<uint32_t>(files.size());
    for (size_t j = 0; j < keys.size(); ++j) g.order[j] = static_cast<uint32_t>(keys[j].k);
    g.starts = starts_of_groups(keys.size(), [&](size_t j) {
        return keys[j].offset == keys[j - 1].offset && keys[j].unc_size == keys[j - 1].unc_size;
    });
    return g;
}

rebuild_plan plan_rebuild(const parsed_vfs& parsed, const std::string& replacement_folder) {
    return {group_records(parsed.files), classify_records(parsed, replacement_folder)};
}

rebuild_plan plan_keeping_all(const std::vector<file_record>& files) {
    return {group_records(files), std::vector<record_kind>(files.size(), record_kind::kept)};
}

}  // namespace vfs
