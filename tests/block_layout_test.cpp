// The new data block's layout, worked out from a plan alone, without a
// file: the steps that write it and every record's offset.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "block_layout.h"
#include "rebuild_plan.h"

namespace {

using vfs::layout_step;
using vfs::record_kind;
using kind = layout_step::kind;

// A record's stored data: `offset` in the data block (which begins at byte
// 100 of a backup of 1000 bytes), unc_size and cmp_size.
struct stored {
    // Records with the same offset share one piece of data and fall into one group. cmp_size is
    // the count of bytes the block holds, so it is what a copy step takes: {40, 90, 20} is copied
    // as 20 bytes, not 90.
    uint64_t offset, unc_size, cmp_size;
};

constexpr uint64_t block_at = 100, backup_size = 1000;

vfs::parsed_vfs records_of(const std::vector<stored>& data) {
    vfs::parsed_vfs p;
    p.file_block_offset = block_at;
    p.files.resize(data.size());
    for (size_t k = 0; k < data.size(); ++k) {
        p.files[k].offset = data[k].offset;
        p.files[k].unc_size = data[k].unc_size;
        p.files[k].cmp_size = data[k].cmp_size;
    }
    return p;
}

using step_fields = std::tuple<kind, uint32_t, uint64_t, uint64_t, uint64_t>;  // what, record, from, to, n

std::vector<step_fields> fields_of(const vfs::block_layout& layout) {
    std::vector<step_fields> out;
    for (const layout_step& s : layout.steps) out.emplace_back(s.what, s.record, s.from, step_to(layout, s), s.n);
    return out;
}

TEST(BlockLayout, StepsAndOffsetsFollowFromThePlan) {
    constexpr record_kind K = record_kind::kept, R = record_kind::replaced, U = record_kind::unsafe;
    constexpr uint64_t out = vfs::outside_backup;
    struct layout_case {
        const char* what;
        std::vector<stored> records;
        std::vector<record_kind> kinds;
        std::vector<uint64_t> replaced_sizes;  // by record; only replaced records' count
        std::vector<step_fields> steps;
        std::vector<uint64_t> offsets;
        uint64_t length, copied_bytes, kept_length;
    };
    const std::vector<layout_case> cases = {
        {"no records", {}, {}, {}, {}, {}, 0, 0, 0},
        {"kept in data order, each piece on a multiple of 16",
         {{0, 5, 5}, {16, 20, 17}, {48, 0, 0}},
         {K, K, K},
         {},
         {{kind::copy, 0, 100, 0, 5}, {kind::copy, 1, 116, 16, 17}, {kind::copy, 2, 148, 48, 0}},
         {0, 16, 48},
         48,
         22,
         48},
        {"gaps in the backup closed up, a packed record copied as stored",
         {{3, 5, 5}, {40, 90, 20}},
         {K, K},
         {},
         {{kind::copy, 0, 103, 0, 5}, {kind::copy, 1, 140, 16, 20}},
         {0, 16},
         48,
         25,
         48},
        {"records out of data order: the block follows the data",
         {{32, 4, 4}, {0, 6, 6}, {16, 2, 2}},
         {K, K, K},
         {},
         {{kind::copy, 1, 100, 0, 6}, {kind::copy, 2, 116, 16, 2}, {kind::copy, 0, 132, 32, 4}},
         {32, 0, 16},
         48,
         12,
         48},
        {"a shared group whose first record is replaced: copied from the second, the file after it",
         {{0, 3, 3}, {0, 3, 3}, {16, 4, 4}},
         {R, K, K},
         {7, 0, 0},
         {{kind::copy, 1, 100, 0, 3}, {kind::store, 0, 0, 16, 7}, {kind::copy, 2, 116, 32, 4}},
         {16, 0, 32},
         48,
         7,
         32},
        {"a group wholly replaced copies nothing",
         {{0, 3, 3}, {0, 3, 3}, {16, 4, 4}},
         {R, R, K},
         {20, 0, 0},
         {{kind::store, 0, 0, 0, 20}, {kind::store, 1, 0, 32, 0}, {kind::copy, 2, 116, 32, 4}},
         {0, 32, 32},
         48,
         4,
         32},
        {"an unsafe path is kept, and said so before its group's copy",
         {{0, 3, 3}, {16, 4, 4}},
         {K, U},
         {},
         {{kind::copy, 0, 100, 0, 3}, {kind::keep_unsafe, 1, 0, 16, 0}, {kind::copy, 1, 116, 16, 4}},
         {0, 16},
         32,
         7,
         32},
        {"stored data past the backup's end: copied from nowhere, counted nowhere",
         {{0, 3, 3}, {16, 2000, 2000}},
         {K, K},
         {},
         {{kind::copy, 0, 100, 0, 3}, {kind::copy, 1, out, 16, 2000}},
         {0, 16},
         2016,
         3,
         16},
    };
    for (const layout_case& c : cases) {
        const vfs::parsed_vfs files = records_of(c.records);
        const vfs::rebuild_plan plan{vfs::group_records(files.files), c.kinds};
        const vfs::block_layout layout =
            vfs::lay_out_block(files, plan, backup_size, [&](uint32_t k) { return c.replaced_sizes.at(k); });
        EXPECT_EQ(fields_of(layout), c.steps) << c.what;
        // The rebuild meets the same places step by step.
        vfs::step_places places;
        for (const layout_step& s : layout.steps) EXPECT_EQ(places.place(s), step_to(layout, s)) << c.what;
        EXPECT_EQ(places.at, layout.length) << c.what;
        EXPECT_EQ(layout.offsets, c.offsets) << c.what;
        EXPECT_EQ(layout.length, c.length) << c.what;
        EXPECT_EQ(layout.copied_bytes, c.copied_bytes) << c.what;
        EXPECT_EQ(layout.kept_length, c.kept_length) << c.what;
    }
}

// Sizes near 2^64 in a damaged record do not wrap the block's length
// around to small numbers that later records would then match: from where
// the block passes what 64 bits hold, every place is UINT64_MAX.
TEST(BlockLayout, LengthsNear2To64DoNotWrap) {
    const vfs::parsed_vfs files = records_of({{0, 3, 3}, {16, 4, 4}, {32, 5, 5}});
    const vfs::rebuild_plan plan{vfs::group_records(files.files),
                                 {record_kind::replaced, record_kind::kept, record_kind::replaced}};
    const vfs::block_layout layout =
        vfs::lay_out_block(files, plan, backup_size, [](uint32_t k) { return k == 0 ? UINT64_MAX - 20 : 100; });
    EXPECT_EQ(layout.offsets, (std::vector<uint64_t>{0, UINT64_MAX - 15, UINT64_MAX}));
    EXPECT_EQ(layout.length, UINT64_MAX);
}

}  // namespace
