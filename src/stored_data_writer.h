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
//   (see lies_alike_in_blocks), and so does, where the kernel's copy moves
//   every byte (kernel_copy_moves_bytes), a stretch of pieces so close
//   together that checking the bytes between them would read it whole: it
//   is read once, into the buffer, instead of twice.
// - A bounded buffer, for runs too small to be worth a call each (another
//   packer's layout: pieces in another order, at any byte, other bytes
//   between them). Long pieces are read straight to their places in the
//   buffer, those close together in the backup with one call that passes
//   over the bytes between them; short ones are copied from a window of the
//   backup; the zero bytes between pieces are filled in, and the buffer is
//   written with one call, by a thread of the writer's own, while the next
//   pieces go into a second buffer: the copy into the new file's pages goes
//   on while the backup's are read. The writes still go one after the
//   other, in ascending order; a failed one is thrown at the next call that
//   waits for it, flush() at the latest.
//
// Where the system has no kernel copy (Windows, or bytes in memory) every
// piece goes through the buffer. Memory holds the two buffers, the window
// and a scratch area for the bytes passed over, never more of the stored
// data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "input_file.h"
#include "output_file.h"

namespace vfs {

// The sizes the writer works with; tests make them small to reach their
// edges with small archives. docs/performance.md gives the measurements
// behind each default.
struct stored_data_limits {
    // Runs shorter than this go through the buffer where the kernel copies:
    // below it a kernel call costs more than reading and writing the bytes.
    // An archive that this tool wrote is one run whatever this value.
    uint64_t small_run = uint64_t(256) << 10;
    // Pieces at least this long are read from the backup straight into the
    // buffer, not copied from the window: one call (or a part of one) costs
    // less than copying them, while a piece shorter than this costs less
    // copied from a window that holds many.
    uint64_t direct_read = uint64_t(4) << 10;
    // Size of the buffer written, and of the window through which the bytes
    // between joined pieces are read: small enough to stay in the
    // processor's cache between the copies.
    size_t buffer = size_t(1) << 20;
    // Pieces whose bytes before them are checked together.
    size_t gap_batch = 1024;
    // A run is copied in parts that end on multiples of this size in the new
    // file, so that progress can be shown; a multiple of every file system
    // block size, so that every part is shared whole.
    uint64_t run_part = uint64_t(64) << 20;
};

struct stored_piece {
    uint64_t from = 0;  // position in the backup
    uint64_t to = 0;    // position in the new file
    uint64_t n = 0;     // bytes
};

struct writer_state;

// The copy of kept stored data from `backup` into `out`, with the limits
// given where it is made. Its state (the run being gathered, the window,
// the buffer) is its own: pieces go in, bytes come out in the new file.
class stored_data_writer {
public:
    stored_data_writer(const input_file& backup, output_file& out, const stored_data_limits& limits = {});
    stored_data_writer(stored_data_writer&&) noexcept;
    stored_data_writer& operator=(stored_data_writer&&) noexcept;
    ~stored_data_writer();

    // Adds n bytes at `from` of the backup, to go to `to` of the new file.
    // Pieces come in ascending order of `to`; the new file's bytes between
    // one piece's end and the next piece are zero.
    void add(uint64_t from, uint64_t to, uint64_t n);

    // Room for n bytes (n > 0) that go to `to` of the new file, after the
    // pieces added so far, in the buffer that is written with them: the
    // caller fills it before it adds anything else (a small replacement
    // file, read straight into its place). Empty where the buffer cannot
    // hold them there; the caller then flushes and writes them itself.
    std::span<std::byte> place(uint64_t to, uint64_t n);

    // Writes everything added so far, and waits until it is written: throws
    // the failure of any write not yet thrown. Before anything else writes
    // into the new file, and at the end.
    void flush();

    // Bytes of stored data written so far; on_copied hears every change.
    uint64_t copied() const;
    void on_copied(std::function<void(uint64_t copied)> listener);

private:
    std::unique_ptr<writer_state> state_;
};

}  // namespace vfs
