// How kept stored data travels from the backup into the new archive.
//
// The rebuild hands over pieces in the order of the new data block: n bytes
// at `from` of the backup go to `to` of the new file, every piece on a
// multiple of 16 with zero bytes before it. Two ways carry them:
//
// - Runs, by the kernel. Consecutive pieces join one run when they lie the
//   same distance apart in both files and the bytes between them in the
//   backup are the zero bytes the new file needs there. An archive that this
//   tool wrote is one run from end to end, which the kernel copies in one
//   call, and a file system with shared extents shares instead of copying.
//   The bytes between pieces are checked in batches, not one read each. A
//   run that is shifted within its blocks goes through the buffer instead
//   (see lies_alike_in_blocks).
// - A bounded buffer, for runs too small to be worth a call each (another
//   packer's layout: pieces in another order, at any byte, other bytes
//   between them). A long stretch of the backup is read into a window, its
//   pieces and the zero bytes between them are laid out in a second buffer,
//   and that is written with one call.
//
// Where the system has no kernel copy (Windows, or bytes in memory) every
// piece goes through the buffer. Memory holds the two buffers, never more of
// the stored data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "input_file.h"
#include "output_file.h"

namespace vfs {

// The sizes the writer works with; tests make them small to reach their
// edges with small archives.
struct stored_data_limits {
    // Runs shorter than this go through the buffer where the kernel copies.
    // Measured on ext4 with 1 GiB of pieces of 1 byte to 512 KiB in another
    // packer's order: a kernel call for pieces down to 4 or 16 KiB cost
    // more than reading and writing them (0.37 s of system time against
    // 0.30 s at 64 KiB and 0.27 to 0.31 s at 256 KiB; 1 MiB no better).
    // An archive that this tool wrote is one run whatever this value.
    uint64_t small_run = uint64_t(256) << 10;
    // Pieces at least this long are read from the backup straight into the
    // buffer, not through the window: one call costs less than copying
    // them from the window (and the window then never reads them).
    uint64_t direct_read = uint64_t(64) << 10;
    // Size of the window read from the backup, and of the buffer written:
    // 1 MiB stays in the processor's cache between the copies (a million
    // pieces of 512 bytes took 0.3 s of system time with it, 0.6 to 0.9 s
    // with 4 MiB).
    size_t buffer = size_t(1) << 20;
    // Pieces whose bytes before them are checked together.
    size_t gap_batch = 1024;
    // A run is copied in parts of this size, so that progress can be shown;
    // a multiple of every file system block size, so that sharing is not hurt.
    uint64_t run_part = uint64_t(64) << 20;
};

struct stored_piece {
    uint64_t from = 0;  // position in the backup
    uint64_t to = 0;    // position in the new file
    uint64_t n = 0;     // bytes
};

// A piece that joined a run, and the number of bytes between it and the
// piece before it, which must be zero in the backup.
struct joined_piece {
    stored_piece piece;
    uint64_t gap = 0;
};

struct stored_data_writer {
    const input_file* backup = nullptr;
    output_file* out = nullptr;
    stored_data_limits limits;
    bool by_kernel = false;  // runs go by the kernel; otherwise everything through the buffer

    // The run being gathered, and the pieces that joined it since the bytes
    // between pieces were last checked.
    stored_piece run;
    std::vector<joined_piece> unchecked;
    std::vector<byte_range> gap_ranges;  // bytes between pieces far apart, read together
    std::vector<size_t> gap_places;      // the unchecked pieces they stand before
    std::vector<std::byte> gap_bytes;

    // Where small pieces' reads stop: the starts, in ascending order, of the
    // pieces that are not read through the window (limits.direct_read bytes
    // or more), so that the window brings no bytes that are never used.
    std::vector<uint64_t> large_starts;

    std::vector<std::byte> window;  // bytes of the backup from window_start
    uint64_t window_start = 0;
    size_t window_size = 0;
    std::vector<std::byte> batch;  // bytes of the new file from batch_to
    uint64_t batch_to = 0;
    size_t batch_size = 0;
    uint64_t batch_piece_bytes = 0;  // stored bytes in the batch, for progress

    uint64_t copied = 0;  // bytes of stored data written so far, for progress
    std::function<void(uint64_t)> on_copied;
};

// A writer from `backup` into `out`. large_starts: the backup positions of
// the pieces of at least limits.direct_read bytes, ascending (a hint; any
// list gives the same bytes).
stored_data_writer make_stored_data_writer(const input_file& backup, output_file& out,
                                           std::vector<uint64_t> large_starts, const stored_data_limits& limits = {});

// Adds n bytes at `from` of the backup, to go to `to` of the new file.
// Pieces come in ascending order of `to`; the new file's bytes between one
// piece's end and the next piece are zero.
void add_stored_piece(stored_data_writer& w, uint64_t from, uint64_t to, uint64_t n);

// Writes everything added so far. Before anything else writes into the new
// file, and at the end.
void flush_stored_data(stored_data_writer& w);

}  // namespace vfs
