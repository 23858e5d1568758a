// The rebuild plan: the group order that decides the new data block's
// layout, and the one plan that the rebuild and list_vfs both follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "file_paths.h"
#include "output_file.h"
#include "rebuild_plan.h"
#include "test_support.h"
#include "vfs_builder.h"
#include "vfs_listing.h"
#include "vfs_rebuild.h"

namespace {

using vfs::file_record;

// Group order by its definition: positions sorted by (offset, unc_size),
// list order among equals; a group begins where the pair changes.
vfs::record_groups reference_groups(const std::vector<file_record>& files) {
    vfs::record_groups g;
    g.order.resize(files.size());
    // The order starts as 0, 1, 2 and so on, and the sort has to be a stable one: only then do
    // records with an equal pair stay in list order, which makes the expected order unique and fit
    // to compare element by element.
    std::iota(g.order.begin(), g.order.end(), 0u);
    std::stable_sort(g.order.begin(), g.order.end(), [&](uint32_t a, uint32_t b) {
        return std::pair(files[a].offset, files[a].unc_size) < std::pair(files[b].offset, files[b].unc_size);
    });
    // The starts are indices into the order, not record numbers. Records (48,3), (16,1), (48,3)
    // sort to order 1, 0, 2 and give starts 0, 1, 3. The test for j == 0 comes first, so that j -
    // 1 is never taken at the front.
    for (size_t j = 0; j < g.order.size(); ++j) {
        const file_record& r = files[g.order[j]];
        if (j == 0 || r.offset != files[g.order[j - 1]].offset || r.unc_size != files[g.order[j - 1]].unc_size)
            g.starts.push_back(static_cast<uint32_t>(j));
    }
    // The closing entry lets every group, the last included, end where the next start lies. With
    // no records it is the only entry, 0.
    g.starts.push_back(static_cast<uint32_t>(files.size()));
    return g;
}

// Only the two fields that decide the grouping are filled in.
std::vector<file_record> records_at(const std::vector<std::pair<uint64_t, uint64_t>>& offset_unc) {
    std::vector<file_record> files(offset_unc.size());
    for (size_t k = 0; k < files.size(); ++k) {
        files[k].offset = offset_unc[k].first;
        files[k].unc_size = offset_unc[k].second;
    }
    return files;
}

// n records in a shuffled data order, some sharing another's offset with
// the same or another unc_size, offsets scaled by `spread`.
std::vector<std::pair<uint64_t, uint64_t>> shuffled(size_t n, uint64_t spread, uint32_t seed) {
    std::mt19937_64 r(seed);
    std::vector<std::pair<uint64_t, uint64_t>> v(n);
    // Before any sharing, every offset is distinct as long as spread is not 0, and the sizes run
    // from 100 to 106.
    for (size_t k = 0; k < n; ++k) v[k] = {k * spread, 100 + k % 7};
    std::shuffle(v.begin(), v.end(), r);
    // Begins at 1 because r() % k needs a nonzero k and an earlier record to take the offset from.
    // About one record in 20 is changed; its size comes from its neighbour or from 100 to 102, so
    // the pair may or may not match that of the record whose offset it shares.
    for (size_t k = 1; k < n; ++k)
        if (r() % 20 == 0) v[k] = {v[r() % k].first, r() % 2 == 0 ? v[k - 1].second : 100 + r() % 3};
    return v;
}

TEST(GroupOrder, EqualsSortingByOffsetAndUncSizeInEveryLayout) {
    struct layout {
        const char* what;
        std::vector<std::pair<uint64_t, uint64_t>> records;
    };
    std::vector<std::pair<uint64_t, uint64_t>> in_order, reversed, one_offset_short, one_offset_long, huge;
    for (uint64_t k = 0; k < 300; ++k) in_order.push_back({16 * k, 10});
    reversed.assign(in_order.rbegin(), in_order.rend());
    // Sizes fall from 9 to 0 twice, so each pair occurs twice, ten places apart, and the run makes
    // ten groups of two.
    for (uint64_t k = 0; k < 20; ++k) one_offset_short.push_back({64, 9 - k % 10});  // a run of 20, unc_size down
    // Last in the list but first in data order, ahead of the whole run.
    one_offset_short.push_back({0, 1});
    // The 67 multiples of 3 share offset 512, and k = 32 lands there too, since 16 * 32 is 512.
    for (uint64_t k = 0; k < 200; ++k) one_offset_long.push_back({k % 3 == 0 ? 512 : 16 * k, 77 - k % 13});
    // Offsets that leave no room beside the positions: the other sort.
    for (uint64_t k = 0; k < 50; ++k) huge.push_back({(uint64_t(1) << 62) - 16 * k, k % 4});
    const std::vector<layout> layouts = {
        {"no records", {}},
        {"one record", {{48, 3}}},
        {"in data order", in_order},
        {"reversed", reversed},
        {"a short run of one offset", one_offset_short},
        {"long runs of one offset", one_offset_long},
        {"offsets near 2^62", huge},
        {"shuffled, small", shuffled(1000, 16, 1)},
        {"shuffled, offsets up to 2^40", shuffled(5000, uint64_t(1) << 28, 2)},
        {"shuffled, positions and offsets filling 64 bits", shuffled(4096, uint64_t(1) << 39, 3)},
        {"shuffled, one bit too many for 64", shuffled(4097, uint64_t(1) << 39, 4)},
    };
    // The order and the starts are both compared, since equal starts alone would not show which
    // records a group holds.
    for (const layout& l : layouts) {
        const std::vector<file_record> files = records_at(l.records);
        const vfs::record_groups want = reference_groups(files);
        const vfs::record_groups got = vfs::group_records(files);
        EXPECT_EQ(got.order, want.order) << l.what;
        EXPECT_EQ(got.starts, want.starts) << l.what;
    }
}

// A plan changed in one place is followed by both programs: the listing
// shows it and the rebuild does it.
TEST(RebuildPlan, ListingAndRebuildFollowTheSamePlan) {
    const vfs_test::temp_dir dir;
    const std::filesystem::path archive = dir.path / "data.vfs";
    const std::vector<std::byte> backup = vfs_test::build_vfs(vfs_test::files_in_sub({"first", "second", "third"}));
    // Only f0 gets a replacement file, and it stays on disk through all the changes below.
    vfs_test::write_file(dir.path / "data" / "sub" / "f0.bin", std::string("new first"));
    const vfs::rebuild_request request = vfs::request_for(vfs::path_to_utf8(archive));

    struct change {
        const char* what;
        std::vector<vfs::record_kind> kinds;  // what the plan says of f0, f1, f2
        std::vector<vfs::replacement_state> listed;
        std::vector<std::string> stored;  // what the rebuilt archive holds
        size_t unsafe_events;
    };
    using vfs::record_kind;
    using vfs::replacement_state;
    // In the second change f0.bin still exists, so code that looked at the disk again instead of
    // following the plan would give "new first". In the third, the unsafe record keeps its backup
    // data and is reported once.
    const std::vector<change> changes = {
        {"as planned",
         {},
         {replacement_state::replaced, replacement_state::kept, replacement_state::kept},
         {"new first", "second", "third"},
         0},
        {"the replacement file ignored",
         {record_kind::kept, record_kind::kept, record_kind::kept},
         {replacement_state::kept, replacement_state::kept, replacement_state::kept},
         {"first", "second", "third"},
         0},
        {"a path taken as unsafe",
         {record_kind::replaced, record_kind::unsafe, record_kind::kept},
         {replacement_state::replaced, replacement_state::unsafe, replacement_state::kept},
         {"new first", "second", "third"},
         1},
    };
    for (const change& c : changes) {
        // Source and plan are made afresh for each change, so nothing carries over from the one
        // before.
        vfs::backup_archive source = vfs::read_source(vfs::memory_input_file(backup), request);
        vfs::rebuild_plan plan = vfs::plan_rebuild(source.records, request.replacement_folder);
        // An empty list leaves the plan as computed; otherwise only the kinds are overwritten.
        if (!c.kinds.empty()) plan.kinds = c.kinds;

        const vfs::vfs_listing listing = vfs::make_listing(source.records, plan, request.archive);
        // The expected state is found by the entry's record number, so the listing's own order
        // does not matter.
        for (const vfs::listing_entry& e : listing.entries)
            EXPECT_EQ(static_cast<int>(e.state), static_cast<int>(c.listed[e.record])) << c.what << ": " << e.inner;

        std::vector<std::byte> image;
        vfs::output_file out = vfs::memory_output_file(image);
        size_t unsafe_events = 0;
        const vfs::rebuild_reporter report = [&](const vfs::rebuild_event& e) {
            unsafe_events += e.what == vfs::rebuild_event::kind::unsafe_path;
        };
        // Gets the very plan that the listing was made from.
        vfs::rebuild_vfs(source, request, out, report, &plan);
        EXPECT_EQ(unsafe_events, c.unsafe_events) << c.what;
        const vfs::input_file rebuilt = vfs::memory_input_file(image);
        const vfs::parsed_vfs again = vfs::parse_vfs_file_with_folders(rebuilt);
        for (size_t k = 0; k < again.files.size(); ++k) {
            const file_record& r = again.files[k];
            // The stored bytes are compared without unpacking, which works because these short
            // texts lie in the archive as they are.
            std::string stored(r.cmp_size, '\0');
            std::copy_n(reinterpret_cast<const char*>(image.data() + r.true_offset(again)), r.cmp_size, stored.begin());
            EXPECT_EQ(stored, c.stored[k]) << c.what << ": record " << k;
        }
    }
}

}  // namespace
