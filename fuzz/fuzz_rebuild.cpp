// libFuzzer target: the whole rebuild of an archive held in memory, with no
// replacement files. A rebuild that fails must fail with vfs_error; one that
// succeeds must satisfy the round trip below, which decodes both archives
// here, byte by byte, rather than trusting the code under test:
//   - header: "VFS3", header_size 16, version 1, the folder records byte for
//     byte, every file record's fields but offset byte for byte;
//   - every new offset is a multiple of 16 and its group's copy lies inside
//     the new data block; the records of one group share one offset; groups
//     follow each other in ascending (offset, unc_size) without overlapping;
//   - every record's bytes in the new block equal the cmp_size bytes that its
//     group's first record (in list order) points to in the input;
//   - the chunk-table block holds the input's first num_files tables byte for
//     byte, and the dictionary region is the input's, byte for byte;
//   - reading the new image gives the same records but for offset, and
//     list_vfs reads and checks it without a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "vfs_format.h"
#include "vfs_listing.h"
#include "vfs_rebuild.h"

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "round trip broken: %s\n", what);
        std::abort();
    }
}

struct bytes_view {
    const uint8_t* d;
    uint64_t n;
    uint32_t u32(uint64_t pos) const {
        require(pos <= n && 4 <= n - pos, "u32 inside the archive");
        return uint32_t(d[pos]) | uint32_t(d[pos + 1]) << 8 | uint32_t(d[pos + 2]) << 16 | uint32_t(d[pos + 3]) << 24;
    }
    uint64_t u64(uint64_t pos) const { return uint64_t(u32(pos)) | uint64_t(u32(pos + 4)) << 32; }
    bool same(uint64_t pos, const bytes_view& other, uint64_t other_pos, uint64_t len) const {
        if (pos > n || len > n - pos || other_pos > other.n || len > other.n - other_pos) return false;
        return len == 0 || std::memcmp(d + pos, other.d + other_pos, len) == 0;
    }
};

// A replacement folder that cannot exist, so every record is kept.
constexpr const char* archive_name = "/nonexistent/fuzz-no-replacements.vfs";

uint64_t round16(uint64_t v) { return (v + 15) / 16 * 16; }

// The header fields of an archive as stored.
struct header_view {
    uint64_t F, N, files_at, chunk_table_offset, dictionary_offset, file_block_offset;
};

header_view read_header(const bytes_view& a) {
    header_view h{};
    h.F = a.u32(12);
    h.N = a.u32(16 + 28 * h.F);
    h.files_at = 20 + 28 * h.F;
    h.chunk_table_offset = a.u64(h.files_at + 40 * h.N);
    h.dictionary_offset = a.u64(h.files_at + 40 * h.N + 8);
    h.file_block_offset = round16(h.files_at + 40 * h.N + 16);
    return h;
}

// Byte ranges (start, length) of the chunk tables the reader's rule reads:
// tables follow while the position is below chunk_table_offset +
// chunk_table_size, the position counting the size field itself; stopped
// exactly at that bound with fewer than n tables, a table_size of 0 there is
// one more table.
std::vector<std::pair<uint64_t, uint64_t>> chunk_table_ranges(const bytes_view& a, uint64_t at, uint64_t n) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const uint64_t bound = at + a.u32(at);
    uint64_t pos = at + 4;
    while (pos < bound) {
        const uint64_t len = 4 + uint64_t(a.u32(pos));
        out.emplace_back(pos, len);
        pos += len;
    }
    if (pos == bound && out.size() < n && pos <= a.n && a.n - pos >= 4 && a.u32(pos) == 0) out.emplace_back(pos, 4);
    return out;
}

void check_round_trip(const bytes_view& in, const bytes_view& out) {
    const header_view hi = read_header(in);
    const header_view ho = read_header(out);
    require(std::memcmp(out.d, "VFS3", 4) == 0, "magic");
    require(out.u32(4) == 16 && out.u32(8) == 1, "header_size 16 and version 1");
    require(ho.F == hi.F && ho.N == hi.N, "counts");
    require(out.same(16, in, 16, 28 * hi.F), "folder records byte for byte");
    for (uint64_t p = ho.files_at + 40 * ho.N + 16; p < ho.file_block_offset; ++p)
        require(out.d[p] == 0, "zero alignment bytes");

    // Groups of the input, keyed by (offset, unc_size); the first record of
    // each in list order gives the copy.
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> first_of_group;
    for (uint64_t k = 0; k < hi.N; ++k) {
        const uint64_t r = hi.files_at + 40 * k;
        first_of_group.try_emplace({in.u64(r), in.u64(r + 16)}, k);
    }
    require(ho.chunk_table_offset >= ho.file_block_offset, "chunk tables after the data block");
    const uint64_t block_len = ho.chunk_table_offset - ho.file_block_offset;
    require(block_len % 16 == 0, "data block length a multiple of 16");
    std::vector<uint64_t> new_offset(hi.N);
    for (uint64_t k = 0; k < hi.N; ++k) {
        const uint64_t ri = hi.files_at + 40 * k, ro = ho.files_at + 40 * k;
        require(out.same(ro + 8, in, ri + 8, 32), "file record fields but offset byte for byte");
        new_offset[k] = out.u64(ro);
        require(new_offset[k] % 16 == 0, "new offset a multiple of 16");
    }
    uint64_t placed_end = 0;
    for (const auto& [key, first] : first_of_group) {
        const uint64_t copy_from = hi.file_block_offset + key.first;
        const uint64_t copy_len = in.u64(hi.files_at + 40 * first + 8);
        const uint64_t at = new_offset[first];
        require(at >= placed_end, "groups in ascending order, not overlapping");
        require(at <= block_len && copy_len <= block_len - at, "copy inside the new data block");
        require(out.same(ho.file_block_offset + at, in, copy_from, copy_len), "stored bytes carried over");
        placed_end = at + round16(copy_len);
    }
    for (uint64_t k = 0; k < hi.N; ++k) {
        const uint64_t r = hi.files_at + 40 * k;
        require(new_offset[k] == new_offset[first_of_group.at({in.u64(r), in.u64(r + 16)})],
                "one offset for the records of a group");
    }

    // Chunk tables: the input's first N tables, in block order, byte for byte.
    const auto tables_in = chunk_table_ranges(in, hi.chunk_table_offset, hi.N);
    require(tables_in.size() >= hi.N, "a chunk table for every file id");
    uint64_t pos = ho.chunk_table_offset + 4;
    for (uint64_t k = 0; k < hi.N; ++k) {
        require(out.same(pos, in, tables_in[k].first, tables_in[k].second), "chunk table byte for byte");
        pos += tables_in[k].second;
    }
    require(out.u32(ho.chunk_table_offset) == pos - ho.chunk_table_offset - 4, "chunk_table_size: the tables alone");
    require(ho.dictionary_offset == pos, "dictionary right after the chunk tables");
    require(hi.dictionary_offset <= in.n && out.n - ho.dictionary_offset == in.n - hi.dictionary_offset &&
                out.same(ho.dictionary_offset, in, hi.dictionary_offset, in.n - hi.dictionary_offset),
            "dictionary region byte for byte");
}

void expect_same_records(const vfs::parsed_vfs& before, const vfs::parsed_vfs& after) {
    require(after.has_magic, "magic read back");
    require(after.folders.size() == before.folders.size() && after.files.size() == before.files.size(), "counts");
    for (size_t k = 0; k < before.folders.size(); ++k) {
        const vfs::folder_record &a = before.folders[k], &b = after.folders[k];
        require(a.crc == b.crc && a.folder_id == b.folder_id && a.parent_id == b.parent_id &&
                    a.first_child == b.first_child && a.num_children == b.num_children && a.unk0 == b.unk0 &&
                    a.num_files == b.num_files && a.path == b.path,
                "folder record read back");
    }
    for (size_t k = 0; k < before.files.size(); ++k) {
        const vfs::file_record &a = before.files[k], &b = after.files[k];
        require(a.cmp_size == b.cmp_size && a.unc_size == b.unc_size && a.crc == b.crc && a.file_id == b.file_id &&
                    a.flags == b.flags && a.folder_id == b.folder_id && a.filename(before) == b.filename(after) &&
                    a.location(before) == b.location(after) &&
                    std::ranges::equal(a.chunk_table(before), b.chunk_table(after)),
                "file record read back");
    }
}

void check_reread(const vfs::parsed_vfs& before, std::span<const std::byte> image) {
    const vfs::input_file f = vfs::memory_input_file(image);
    // Every image the tool writes reads back, whatever its last chunk table
    // holds.
    try {
        expect_same_records(before, vfs::parse_vfs_file_with_folders(f));
    } catch (const vfs::vfs_error&) {
        require(false, "the new image reads back");
    }
    // list_vfs reads it the same way, and a rebuild from it would meet no
    // failure.
    const vfs::parsed_vfs listed = vfs::read_for_listing(f, false);
    expect_same_records(before, listed);
    vfs::check_listing(listed, vfs::make_listing(listed, archive_name), image.size(), "archive");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    std::vector<std::byte> image;
    vfs::parsed_vfs before;
    try {
        const vfs::rebuild_request request = vfs::request_for(archive_name);
        vfs::backup_archive source = vfs::read_source(vfs::memory_input_file(bytes), request);
        vfs::output_file out = vfs::memory_output_file(image);
        vfs::rebuild_vfs(source, request, out);
        before = vfs::parse_vfs_file_with_folders(vfs::memory_input_file(bytes));
    } catch (const vfs::vfs_error&) {
        return 0;
    }
    check_round_trip({data, size}, {reinterpret_cast<const uint8_t*>(image.data()), image.size()});
    check_reread(before, image);
    return 0;
}
