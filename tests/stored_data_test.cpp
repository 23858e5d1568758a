// How kept stored data reaches the new archive: runs by the kernel, small
// pieces together through the bounded buffer, the bytes between pieces
// checked before pieces join a run. Every layout is written in each way the
// writer can go (by the kernel between files, through the buffer between
// files, bytes in memory), with the writer's own sizes and with tiny ones
// that put every edge of the buffer and of a batch of checks inside a
// small archive; the result must be the same bytes every time.
#include "stored_data_writer.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vfs_builder.h"
#include "vfs_format.h"

#ifdef __linux__
#include <sys/resource.h>
#endif

using namespace vfs;
using namespace vfs_test;

namespace {

struct layout_case {
    std::string name;
    std::string backup;
    std::vector<stored_piece> pieces;  // in ascending order of `to`
};

// The new file as the pieces describe it: each piece's bytes at its place,
// zero bytes everywhere else.
std::string expected_output(const layout_case& c) {
    std::string out;
    for (const stored_piece& p : c.pieces) {
        if (p.n == 0) continue;
        if (out.size() < p.to + p.n) out.resize(p.to + p.n, '\0');
        out.replace(p.to, p.n, c.backup.substr(p.from, p.n));
    }
    return out;
}

// Pieces of `sizes` at `froms` of the backup, laid out in the new file one
// after the other from `to`, each on a multiple of 16.
std::vector<stored_piece> laid_out(const std::vector<uint64_t>& froms, const std::vector<uint64_t>& sizes,
                                   uint64_t to) {
    std::vector<stored_piece> pieces;
    for (size_t k = 0; k < sizes.size(); ++k) {
        pieces.push_back({froms[k], to, sizes[k]});
        to = round_up_align(to + sizes[k]);
    }
    return pieces;
}

// As this tool lays data out: pieces from `base` on, each on a multiple of
// 16 with zero bytes up to the next, copied to the same places one block
// (4 KiB) further on, where the kernel copies their runs.
layout_case own_layout(std::string name, const std::vector<uint64_t>& sizes, uint64_t base = 48) {
    layout_case c{std::move(name), {}, {}};
    std::vector<uint64_t> froms;
    uint64_t pos = base;
    for (const uint64_t n : sizes) {
        froms.push_back(pos);
        pos = round_up_align(pos + n);
    }
    c.backup = byte_pattern(pos + 40, 3);
    for (size_t k = 0; k < sizes.size(); ++k)
        for (uint64_t z = froms[k] + sizes[k]; z < round_up_align(froms[k] + sizes[k]); ++z) c.backup[z] = '\0';
    c.pieces = laid_out(froms, sizes, base + share_block_size);
    return c;
}

// Another packer's layout: pieces at the given places, whatever lies
// between them.
layout_case foreign_layout(std::string name, const std::vector<uint64_t>& froms, const std::vector<uint64_t>& sizes) {
    uint64_t end = 0;
    for (size_t k = 0; k < froms.size(); ++k) end = std::max(end, froms[k] + sizes[k]);
    return {std::move(name), byte_pattern(end + 7, 5), laid_out(froms, sizes, 64)};
}

std::vector<layout_case> layout_cases() {
    std::vector<layout_case> cases;
    cases.push_back(own_layout("own layout: one run", {5, 16, 33, 100, 0, 1000, 1, 300, 17}));
    layout_case bad = own_layout("own layout, a byte between two pieces not zero", {5, 16, 33, 100, 7, 1000, 1, 300});
    bad.backup[bad.pieces[4].from + 7] = 'x';  // after the fifth piece
    cases.push_back(bad);
    layout_case first = own_layout("own layout, the bytes after the first piece not zero", {3, 40, 40, 40});
    first.backup[first.pieces[0].from + 3] = 'x';
    cases.push_back(first);
    layout_case many = own_layout("own layout, more pieces than a batch of checks, one gap not zero",
                                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    many.backup[many.pieces[10].from + 11] = 'x';
    cases.push_back(many);
    // A piece read straight into the buffer, and the bytes after it read
    // with it, up to the piece that follows: those bytes are set to zero
    // there, whatever the backup holds.
    layout_case after_long =
        own_layout("own layout, the bytes after pieces read straight into the buffer not zero", {5000, 5, 3, 41, 2});
    after_long.backup[after_long.pieces[0].from + 5000] = 'x';
    after_long.backup[after_long.pieces[3].from + 41] = 'x';
    cases.push_back(after_long);
    cases.push_back(own_layout("own layout: pieces of whole multiples of 16, no gaps", {16, 32, 64, 16}));
    // Zero bytes before a piece, and a piece that lies alike within its
    // block in both files, but a whole block further on in the backup: the
    // pieces from there on lie another distance apart, and join no run with
    // those before.
    layout_case further = own_layout("own layout, the later pieces a whole block further on in the backup",
                                     {5, 16, 33, 100, 7, 1000, 1, 300});
    further.backup.insert(further.pieces[4].from, std::string(share_block_size, '\0'));
    for (size_t k = 4; k < further.pieces.size(); ++k) further.pieces[k].from += share_block_size;
    cases.push_back(further);
    // Shifted within its blocks, the layout goes through the buffer: the
    // bytes between pieces are never copied, so the one not zero is not
    // either.
    layout_case shifted = own_layout("own layout shifted within its blocks, a byte between two pieces not zero",
                                     {5, 16, 33, 100, 7, 1000, 1, 300});
    for (stored_piece& p : shifted.pieces) p.to += 16;
    shifted.backup[shifted.pieces[2].from + 33] = 'x';
    cases.push_back(shifted);
    cases.push_back(
        foreign_layout("unaligned pieces with other bytes between", {3, 20, 57, 99, 180}, {10, 30, 40, 70, 33}));
    cases.push_back(
        foreign_layout("pieces in another order than the records", {400, 300, 200, 100, 0}, {90, 70, 100, 5, 99}));
    cases.push_back(
        foreign_layout("shared data: one place copied twice, once shorter", {100, 100, 100, 7}, {50, 50, 20, 9}));
    cases.push_back(foreign_layout("small and large pieces mixed", {0, 10, 300, 320, 1000, 1100, 3000},
                                   {10, 200, 20, 600, 63, 64, 65}));
    cases.push_back(foreign_layout("a piece larger than the buffer", {5, 30, 1000}, {20, 700, 3}));
    cases.push_back(foreign_layout("pieces far apart in the backup, then close again", {0, 40000, 100000, 100110},
                                   {100, 100, 100, 50}));
    cases.push_back(foreign_layout("long pieces far apart in the backup, then close again", {0, 40000, 100000, 104200},
                                   {5000, 6000, 4096, 9000}));
    cases.push_back(foreign_layout("pieces that fill the buffer exactly", {0, 100, 200, 300}, {48, 16, 64, 64}));
    cases.push_back(foreign_layout("pieces whose padding would not fit the buffer", {0, 100}, {60, 8}));
    // Same distance in both files, but the bytes between are other data.
    layout_case close =
        foreign_layout("pieces the same distance apart with other bytes between", {64, 80, 96}, {5, 5, 5});
    close.pieces = {{64, 64, 5}, {80, 80, 5}, {96, 96, 5}};
    cases.push_back(close);
    return cases;
}

// By the kernel as a file system that shares extents copies (XFS, Btrfs:
// runs go by the kernel, the bytes between their pieces checked), or as one
// that moves every byte (ext4, tmpfs: stretches of pieces close together go
// through the buffer instead), whatever the file system the test runs on.
enum class way { kernel, kernel_moving_bytes, buffer_between_files, memory };
constexpr way all_ways[] = {way::kernel, way::kernel_moving_bytes, way::buffer_between_files, way::memory};

const char* name_of(way w) {
    switch (w) {
        case way::kernel: return "by the kernel";
        case way::kernel_moving_bytes: return "by a kernel copy that moves every byte";
        case way::buffer_between_files: return "through the buffer";
        case way::memory: return "in memory";
    }
    return "";
}

output_options options_of(way w) {
    using kind = output_options::kernel_copy_kind;
    return {.kernel_copy = w == way::kernel || w == way::kernel_moving_bytes,
            .kernel_copy_does = w == way::kernel_moving_bytes ? kind::moves_bytes : kind::may_share};
}

// Tiny sizes: a run of 64 bytes or more goes by the kernel (where it lies
// alike within its blocks in both files), a piece of 40 bytes or more is
// read on its own, the buffer holds 64 bytes, the bytes before three
// joined pieces are checked together.
constexpr stored_data_limits tiny_limits{
    .small_run = 64, .direct_read = 40, .buffer = 64, .gap_batch = 3, .run_part = 128};

void add_all(stored_data_writer& w, const std::vector<stored_piece>& pieces) {
    for (const stored_piece& p : pieces) w.add(p.from, p.to, p.n);
    w.flush();
}

// The new file that the writer makes of the case's pieces.
std::string write_pieces(const layout_case& c, way w, const stored_data_limits& limits) {
    if (w == way::memory) {
        const std::vector<std::byte> backup = to_bytes(c.backup);
        const input_file in = memory_input_file(backup);
        std::vector<std::byte> image;
        output_file out = memory_output_file(image);
        stored_data_writer writer(in, out, limits);
        add_all(writer, c.pieces);
        return to_string(image);
    }
    temp_dir dir;
    write_file(dir / "backup", c.backup);
    const input_file in = open_input_file(dir / "backup");
    output_file out = create_output_file(dir / "new", options_of(w));
    stored_data_writer writer(in, out, limits);
    add_all(writer, c.pieces);
    commit_output_file(out, dir / "backup");
    return read_file(dir / "new");
}

}  // namespace

TEST(StoredData, EveryLayoutGivesTheSameBytesInEveryWay) {
    for (const layout_case& c : layout_cases()) {
        const std::string expected = expected_output(c);
        for (const way w : all_ways)
            for (const stored_data_limits& limits : {stored_data_limits{}, tiny_limits}) {
                const std::string got = write_pieces(c, w, limits);
                EXPECT_EQ(got == expected, true) << c.name << ", " << name_of(w) << ", buffer of " << limits.buffer
                                                 << " bytes: " << got.size() << " bytes against " << expected.size();
            }
    }
}

// The bytes that the writer reports as copied: every piece's bytes, and
// where pieces join one run (only where the kernel copies, and where they
// lie alike within their blocks in both files: fewer than 16 bytes apart,
// as far apart in the backup as in the new file, with zero bytes between
// them there) the bytes between them, which the run carries.
namespace {

uint64_t reported_bytes(const layout_case& c, bool by_kernel) {
    uint64_t total = 0;
    const stored_piece* before = nullptr;
    for (const stored_piece& p : c.pieces) {
        if (p.n == 0) continue;
        total += p.n;
        if (by_kernel && before != nullptr) {
            const uint64_t gap = p.to - (before->to + before->n), from_end = before->from + before->n;
            if (gap < 16 && p.from >= from_end && p.from - from_end == gap && lies_alike_in_blocks(p.from, p.to) &&
                c.backup.substr(from_end, gap) == std::string(gap, '\0'))
                total += gap;
        }
        before = &p;
    }
    return total;
}

}  // namespace

TEST(StoredData, ProgressCountsEveryStoredByteOnce) {
    for (const layout_case& c : layout_cases())
        for (const way w : {way::kernel, way::kernel_moving_bytes, way::memory}) {
            const std::vector<std::byte> backup = to_bytes(c.backup);
            temp_dir dir;
            write_file(dir / "backup", c.backup);
            const input_file in = w == way::memory ? memory_input_file(backup) : open_input_file(dir / "backup");
            std::vector<std::byte> image;
            output_file out = w == way::memory ? memory_output_file(image)
                                               : create_output_file(dir / "new", options_of(w));
            stored_data_writer writer(in, out, tiny_limits);
            uint64_t last = 0;
            writer.on_copied([&](uint64_t copied) {
                EXPECT_GE(copied, last) << c.name;
                last = copied;
            });
            add_all(writer, c.pieces);
            // Windows has no kernel copy: there every piece goes alone. Where
            // the kernel's copy moves every byte, stretches of pieces close
            // together go through the buffer, which carries no bytes between
            // them: some runs carry them, others not.
            const uint64_t pieces_alone = reported_bytes(c, false),
                           in_runs = reported_bytes(c, copies_by_kernel(in, out));
            if (w == way::kernel_moving_bytes) {
                EXPECT_GE(last, pieces_alone) << c.name << ", " << name_of(w);
                EXPECT_LE(last, in_runs) << c.name << ", " << name_of(w);
            } else {
                EXPECT_EQ(last, in_runs) << c.name << ", " << name_of(w);
            }
            EXPECT_EQ(writer.copied(), last) << c.name << ", " << name_of(w);
        }
}

// A backup that another program shortens during the run: whichever way the
// missing bytes were to be read (a run by the kernel, pieces through the
// buffer, the bytes between joined pieces), the run stops with the read
// error that names where the file ended.
TEST(StoredData, BackupShortenedDuringTheRunIsAClearError) {
    struct shrink_case {
        std::string name;
        layout_case layout;
    };
    const std::vector<shrink_case> cases = {
        {"a large run", foreign_layout("", {0, 500}, {100, 1500})},
        {"small pieces", foreign_layout("", {0, 600, 640, 700}, {10, 30, 20, 40})},
        {"bytes between joined pieces", own_layout("", {600, 1, 1, 1, 1, 1, 1})},
        {"bytes between joined pieces far apart", own_layout("", {600, 9000, 9000, 9000})},
    };
    for (const shrink_case& c : cases)
        for (const way w : {way::kernel, way::kernel_moving_bytes, way::buffer_between_files}) {
            temp_dir dir;
            write_file(dir / "backup", c.layout.backup);
            const input_file in = open_input_file(dir / "backup");
            std::filesystem::resize_file(dir / "backup", 650);
            output_file out = create_output_file(dir / "new", options_of(w));
            stored_data_writer writer(in, out, tiny_limits);
            try {
                add_all(writer, c.layout.pieces);
                ADD_FAILURE() << c.name << ", " << name_of(w) << ": no error";
            } catch (const file_read_error& e) {
                EXPECT_NE(std::string(e.what()).find("ended at byte 650"), std::string::npos)
                    << c.name << ", " << name_of(w) << ": " << e.what();
            }
        }
}

// Bytes placed into the buffer among the pieces (a small replacement file)
// land at their place after the pieces' zero padding, wherever they fall
// against the buffer's stretches: within one, across the end of one (the
// buffer is written first, or the caller writes them itself), at the start
// of the next. The writer's buffer holds 64 bytes here.
TEST(StoredData, BytesPlacedAmongThePiecesLandAtTheirPlace) {
    const std::string backup = byte_pattern(400, 8);
    for (const uint64_t at : {uint64_t(48), uint64_t(56), uint64_t(64), uint64_t(112)})
        for (const uint64_t n : {uint64_t(1), uint64_t(10), uint64_t(30), uint64_t(64), uint64_t(65)})
            for (const way w : all_ways) {
                const std::string context = std::to_string(n) + " bytes at " + std::to_string(at) + ", " + name_of(w);
                temp_dir dir;
                write_file(dir / "backup", backup);
                const std::vector<std::byte> bytes = to_bytes(backup);
                const input_file in = w == way::memory ? memory_input_file(bytes) : open_input_file(dir / "backup");
                std::vector<std::byte> image;
                output_file out = w == way::memory ? memory_output_file(image)
                                                   : create_output_file(dir / "new", options_of(w));
                stored_data_writer writer(in, out, tiny_limits);
                writer.add(100, 0, 37);
                const std::string placed(n, 'r');
                if (const std::span<std::byte> room = writer.place(at, n); !room.empty()) {
                    ASSERT_EQ(room.size(), n) << context;
                    std::memcpy(room.data(), placed.data(), n);
                } else {
                    writer.flush();
                    write_at(out, at, to_bytes(placed));
                }
                writer.add(200, round_up_align(at + n), 20);
                writer.flush();
                std::string expected = backup.substr(100, 37) + std::string(at - 37, '\0') + placed;
                expected += std::string(round_up_align(at + n) - at - n, '\0') + backup.substr(200, 20);
                if (w == way::memory) {
                    EXPECT_EQ(to_string(image), expected) << context;
                } else {
                    commit_output_file(out, dir / "backup");
                    EXPECT_EQ(read_file(dir / "new"), expected) << context;
                }
            }
}

#ifdef __linux__
namespace {

// The largest file this process may write, for the life of the object;
// writes past it fail with EFBIG (the signal they raise is ignored).
class file_size_limit {
public:
    explicit file_size_limit(uint64_t n) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        const rlimit limit{static_cast<rlim_t>(n), old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~file_size_limit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = SIG_DFL;
};

}  // namespace

// A write of the new file that fails (here, past the largest file the
// process may write) reaches the caller as the error the system gave, when
// it flushes at the latest: the buffer is written while the next pieces are
// read, so that no call of the caller's fails at the moment of the failure,
// and nothing the caller writes after it need fail to reveal it.
TEST(StoredData, AFailedWriteReachesTheCallerWhenItFlushes) {
    std::vector<uint64_t> froms, sizes;
    for (uint64_t k = 0; k < 40; ++k) froms.push_back(k * 37), sizes.push_back(30);
    const layout_case c = foreign_layout("", froms, sizes);
    for (const way w : {way::kernel, way::kernel_moving_bytes, way::buffer_between_files})
        for (const stored_data_limits& limits : {stored_data_limits{}, tiny_limits}) {
            const std::string context = std::string(name_of(w)) + ", buffer of " + std::to_string(limits.buffer);
            temp_dir dir;
            write_file(dir / "backup", c.backup);
            const input_file in = open_input_file(dir / "backup");
            output_file out = create_output_file(dir / "new", options_of(w));
            stored_data_writer writer(in, out, limits);
            try {
                const file_size_limit limit(700);
                add_all(writer, c.pieces);
                ADD_FAILURE() << context << ": no error";
            } catch (const file_write_error& e) {
                EXPECT_NE(std::string(e.what()).find("File too large"), std::string::npos)
                    << context << ": " << e.what();
            }
        }
}
#endif
