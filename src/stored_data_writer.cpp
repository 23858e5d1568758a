#include "stored_data_writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "vfs_format.h"

namespace vfs {

namespace {

// A piece that joined a run, and the number of bytes between it and the
// piece before it, which must be zero in the backup.
struct joined_piece {
    stored_piece piece;
    uint64_t gap = 0;
};

// How far a read of the window goes after a long piece.
constexpr uint64_t short_window = uint64_t(64) << 10;

struct page_aligned_delete {
    void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{share_block_size}); }
};

using batch_buffer = std::unique_ptr<std::byte[], page_aligned_delete>;

batch_buffer new_batch_buffer(size_t n) { return batch_buffer(new (std::align_val_t{share_block_size}) std::byte[n]); }

// Writes of full buffers into the new file, one at a time, by a thread of
// its own: the copy of one buffer into the new file's pages then goes on
// while the next is read from the backup's, as two processes of a pipe
// would copy. A failed write is handed on at the next wait, as it was
// thrown; the object waits for the write in flight before it goes.
class batch_writes {
public:
    explicit batch_writes(output_file& out) : out_(out), thread_(start_quiet_thread([this] { serve(); })) {}
    batch_writes(const batch_writes&) = delete;
    batch_writes& operator=(const batch_writes&) = delete;
    ~batch_writes() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Waits for the write before (see wait), then starts writing `bytes`,
    // which stay untouched until the next wait returns.
    void start(uint64_t at, std::span<const std::byte> bytes) {
        wait();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            at_ = at;
            bytes_ = bytes;
            busy_ = true;
        }
        changed_.notify_all();
    }

    // Waits until no write is in flight; throws what the last one threw.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return busy_ || stop_; });
            if (!busy_) return;
            lock.unlock();
            std::exception_ptr failure;
            try {
                write_at(out_, at_, bytes_);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
            busy_ = false;
            changed_.notify_all();
        }
    }

    output_file& out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false;
    bool stop_ = false;
    uint64_t at_ = 0;
    std::span<const std::byte> bytes_;
    std::exception_ptr failure_;
    std::jthread thread_;  // last: it starts once everything above is there
};

}  // namespace

struct writer_state {
    const input_file* backup = nullptr;
    output_file* out = nullptr;
    stored_data_limits limits;
    bool by_kernel = false;  // runs go by the kernel; otherwise everything through the buffer
    // The kernel's copy moves every byte: stretches of pieces close together
    // go through the buffer instead (pass_unchecked_through_buffer).
    bool dense_by_buffer = false;

    // The run being gathered, and the pieces that joined it since the bytes
    // between pieces were last checked.
    stored_piece run;
    std::vector<joined_piece> unchecked;
    std::vector<byte_range> gap_ranges;  // bytes between pieces far apart, read together
    std::vector<size_t> gap_places;      // the unchecked pieces they stand before
    std::vector<std::byte> gap_bytes;

    // Bytes of the backup from window_start: short pieces and the bytes
    // between joined pieces are read through it.
    std::vector<std::byte> window;
    uint64_t window_start = 0;
    size_t window_size = 0;
    uint64_t window_reach = short_window;  // how far the next read of it goes
    // The reads into the buffer not yet made: the parts of the backup from
    // reads_from to reads_end, each to its place in the buffer or passed over.
    std::vector<read_part> reads;
    uint64_t reads_from = 0;
    uint64_t reads_end = 0;
    std::vector<std::byte> passed_over;  // where the bytes between them land
    // Bytes of the buffer that the reads cover but that must be zero there:
    // the bytes between pieces that lie as far apart in both files, read
    // with them in one stretch and zeroed once read.
    std::vector<std::pair<std::byte*, size_t>> zeroed_after_reads;
    // Where the piece laid into the buffer last ends, in the backup and in
    // the buffer (null when no piece is there to follow).
    uint64_t piece_from_end = 0;
    std::byte* piece_dst_end = nullptr;
    bool followed = false;  // that piece followed the one before it so
    // Whether a read of the backup waited for the disk, and the stretch of
    // it that the system was told will be read soon.
    bool cold = false;
    uint64_t advised_from = 0;
    uint64_t advised_end = 0;
    // Where reads cannot tell whether they waited, the page cache is asked
    // instead: the bytes read since it was last asked.
    bool ask_page_cache = false;
    uint64_t read_since_asked = UINT64_MAX;
    // Bytes of the new file from batch_to: on a page boundary, as the new
    // file's pages lie, so that the system copies them to the page cache at
    // full speed.
    batch_buffer batch;
    uint64_t batch_to = 0;
    size_t batch_size = 0;
    uint64_t batch_piece_bytes = 0;  // stored bytes in the batch, for progress
    batch_buffer written;            // the buffer written last, while its write may still go on

    uint64_t copied = 0;  // bytes of stored data written so far, for progress
    std::function<void(uint64_t)> on_copied;
    // Last, so that it waits for the write in flight before the buffers go.
    std::unique_ptr<batch_writes> writes;
};

namespace {

// How far ahead of its reads the system is told to read the backup.
constexpr uint64_t read_ahead = uint64_t(8) << 20;

// Pieces at most this far apart in the backup are read into the buffer in
// one call, the bytes between them read and passed over: a call more costs
// what reading some KiB does.
constexpr size_t max_pass_over = size_t(16) << 10;

bool all_zero(const std::byte* p, uint64_t n) {
    return std::all_of(p, p + n, [](std::byte b) { return b == std::byte{0}; });
}

void report_copied(writer_state& w, uint64_t n) {
    w.copied += n;
    if (w.on_copied) w.on_copied(w.copied);
}

bool in_window(const writer_state& w, uint64_t pos, uint64_t n) {
    return pos >= w.window_start && pos - w.window_start + n <= w.window_size;
}

// Once a read of the backup waited for the disk, tells the system to read
// ahead of `pos`, where the backup is read next, unless it was told so
// recently: the rest of the backup is then read while the bytes before are
// worked on. A backup in memory is not told: the advice costs a look-up of
// every page.
void read_ahead_of(writer_state& w, uint64_t pos) {
    if (!w.cold || (pos >= w.advised_from && pos + read_ahead / 2 <= w.advised_end)) return;
    const uint64_t from = pos >= w.advised_from && pos < w.advised_end ? w.advised_end : pos;
    advise_read_soon(*w.backup, from, pos + read_ahead - from);
    w.advised_from = pos;
    w.advised_end = pos + read_ahead;
}

// Where a read cannot tell whether it waited for the disk (file systems
// that refuse RWF_NOWAIT: overlayfs, as a container's root, and FUSE), asks
// the system whether it holds the backup from `from` on in memory, once for
// every read_ahead bytes read: this is what finds a backup that is not in
// memory there. Where the system cannot tell either, the backup counts as
// in memory.
void ask_whether_cold(writer_state& w, uint64_t from, uint64_t n) {
    if (w.cold || !w.ask_page_cache) return;
    if (w.read_since_asked >= read_ahead) {
        w.cold = !in_memory(*w.backup, from, read_ahead).value_or(true);
        w.read_since_asked = 0;
    }
    w.read_since_asked += n;
}

// Reads into the parts from `from` on (read_scattered), and reads ahead
// after them where the backup is not all in memory.
void read_backup(writer_state& w, uint64_t from, std::span<const read_part> parts, std::span<std::byte> scratch,
                 uint64_t end) {
    ask_whether_cold(w, from, end - from);
    read_ahead_of(w, from);
    if (read_scattered(*w.backup, from, parts, scratch) && !w.cold) {
        w.cold = true;
        read_ahead_of(w, end);
    }
}

void make_window(writer_state& w) {
    if (w.window.size() < w.limits.buffer) w.window.resize(w.limits.buffer);
}

// Reads the n bytes at `from` of the backup (at most the buffer's size)
// into the window.
void fill_window(writer_state& w, uint64_t from, uint64_t n) {
    make_window(w);
    w.window_size = 0;  // stays empty if the read fails
    const read_part all{w.window.data(), static_cast<size_t>(n)};
    read_backup(w, from, {&all, 1}, {}, from + n);
    w.window_start = from;
    w.window_size = static_cast<size_t>(n);
}

// The most bytes between two pieces that one read into the buffer passes
// over; the scratch they land in is as long.
size_t pass_over_limit(const writer_state& w) { return std::min(max_pass_over, w.limits.buffer); }

// Makes the reads into the buffer that wait, in one call where the system
// can; the bytes passed over land in their own scratch.
void make_reads(writer_state& w) {
    if (w.reads.empty()) return;
    if (w.passed_over.size() < pass_over_limit(w)) w.passed_over.resize(pass_over_limit(w));
    read_backup(w, w.reads_from, w.reads, w.passed_over, w.reads_end);
    w.reads.clear();
    for (const auto& [p, n] : w.zeroed_after_reads) std::memset(p, 0, n);
    w.zeroed_after_reads.clear();
}

// Copies n bytes at `from` of the backup to dst through the window. The
// window is read on from there as far as window_reach, which doubles with
// every read up to the buffer's size while short pieces follow each other,
// and falls back when a long piece comes: so a stretch of short pieces is
// read in long reads, and a short piece among long ones brings few bytes
// that the long ones read again.
void copy_through_window(writer_state& w, uint64_t from, std::byte* dst, uint64_t n) {
    while (n > 0) {
        if (!in_window(w, from, 1)) {
            const uint64_t reach = std::max(w.window_reach, n);
            fill_window(w, from, std::min({reach, uint64_t{w.limits.buffer}, w.backup->size() - from}));
            w.window_reach = std::min<uint64_t>(2 * reach, w.limits.buffer);
        }
        const uint64_t at = from - w.window_start;
        const uint64_t take = std::min<uint64_t>(n, w.window_size - at);
        std::memcpy(dst, w.window.data() + at, static_cast<size_t>(take));
        dst += take, from += take, n -= take;
    }
}

// Reads n bytes at `from` of the backup to dst in the buffer: short pieces,
// and those the window holds, copied from the window; long ones straight
// into the buffer, those that follow each other closely in the backup in
// one call, the bytes between them passed over, and a piece elsewhere in
// another call.
//
// A piece that follows the one before it as far from its end in the backup
// as in the buffer (the tool's own layout: pieces and their padding) is read
// straight into the buffer whatever its length, the read before it
// extended over the bytes between, which are zeroed once read: a stretch of
// such pieces is read once, as one, and written from there.
void read_into_batch(writer_state& w, uint64_t from, std::byte* dst, uint64_t n) {
    const bool follows = w.piece_dst_end != nullptr && from >= w.piece_from_end && dst >= w.piece_dst_end &&
                         from - w.piece_from_end == static_cast<uint64_t>(dst - w.piece_dst_end) &&
                         from - w.piece_from_end < vfs_alignment;
    const uint64_t before_from_end = w.piece_from_end;
    std::byte* const before_dst_end = w.piece_dst_end;
    // Two pieces in a row that follow so are the tool's layout; one alone
    // can be chance, in another packer's layout, where a read of its own
    // would cost more than the window.
    const bool in_a_row = follows && w.followed;
    w.piece_from_end = from + n;
    w.piece_dst_end = dst + n;
    w.followed = follows;
    if (follows && !w.reads.empty() && w.reads.back().dst != nullptr && w.reads_end == before_from_end &&
        w.reads.back().dst + w.reads.back().n == before_dst_end) {
        const auto gap = static_cast<size_t>(from - before_from_end);
        if (gap != 0) w.zeroed_after_reads.emplace_back(before_dst_end, gap);
        w.reads.back().n += gap + static_cast<size_t>(n);
        w.reads_end = from + n;
        return;
    }
    if (in_window(w, from, n) || (!in_a_row && n < w.limits.direct_read)) {
        copy_through_window(w, from, dst, n);
        return;
    }
    w.window_reach = short_window;
    if (!w.reads.empty() && (from < w.reads_end || from - w.reads_end > pass_over_limit(w))) make_reads(w);
    if (w.reads.empty()) {
        w.reads_from = from;
    } else if (from > w.reads_end) {
        w.reads.push_back({nullptr, static_cast<size_t>(from - w.reads_end)});
    }
    w.reads.push_back({dst, static_cast<size_t>(n)});
    w.reads_end = from + n;
}

// Starts the write of the buffer; the next pieces go into the other one.
void flush_batch(writer_state& w) {
    if (w.batch_size == 0) return;
    make_reads(w);
    if (!w.writes) w.writes = std::make_unique<batch_writes>(*w.out);
    w.writes->start(w.batch_to, {w.batch.get(), w.batch_size});
    std::swap(w.batch, w.written);
    if (w.batch == nullptr) w.batch = new_batch_buffer(w.limits.buffer);
    w.batch_size = 0;
    w.piece_dst_end = nullptr;
    report_copied(w, std::exchange(w.batch_piece_bytes, 0));
}

// Flushes the buffer and waits for its write: before anything else writes
// into the new file, which is written in ascending order.
void write_batch_out(writer_state& w) {
    flush_batch(w);
    if (w.writes) w.writes->wait();
}

// Where the buffer is full: at the first multiple of its size in the new
// file after batch_to. So every write but the first of a stretch covers an
// aligned stretch of the new file, which the page cache then holds in large
// blocks of memory, as it does for a copy that starts at the file's start.
uint64_t batch_limit(const writer_state& w) { return (w.batch_to / w.limits.buffer + 1) * w.limits.buffer; }

// Lays a piece into the buffer, after the zero bytes that lead up to it;
// the buffer is written whenever it is full or the piece does not follow
// closely on what it holds.
void add_to_batch(writer_state& w, stored_piece p) {
    if (w.batch == nullptr) w.batch = new_batch_buffer(w.limits.buffer);
    const uint64_t end = w.batch_to + w.batch_size;
    if (w.batch_size != 0 && (p.to < end || p.to - end >= vfs_alignment || p.to >= batch_limit(w))) flush_batch(w);
    if (w.batch_size == 0) {
        w.batch_to = p.to;
    } else {
        std::memset(w.batch.get() + w.batch_size, 0, static_cast<size_t>(p.to - end));
        w.batch_size += static_cast<size_t>(p.to - end);
    }
    while (p.n > 0) {
        if (p.to == batch_limit(w)) {
            flush_batch(w);
            w.batch_to = p.to;
        }
        const uint64_t take = std::min(p.n, batch_limit(w) - p.to);
        read_into_batch(w, p.from, w.batch.get() + w.batch_size, take);
        w.batch_size += static_cast<size_t>(take);
        w.batch_piece_bytes += take;
        p.from += take;
        p.to += take;
        p.n -= take;
    }
}

// A run goes in parts that end on multiples of run_part in the new file,
// block boundaries of both files (the run lies alike within its blocks): a
// file system that shares extents shares each part whole in one call.
void copy_by_kernel(writer_state& w, stored_piece r) {
    write_batch_out(w);
    for (uint64_t done = 0; done < r.n;) {
        const uint64_t at = r.to + done;
        const uint64_t part = std::min(r.n - done, (at / w.limits.run_part + 1) * w.limits.run_part - at);
        copy_range(*w.backup, r.from + done, *w.out, r.to + done, part);
        done += part;
        report_copied(w, part);
    }
}

void emit_run(writer_state& w, stored_piece r) {
    if (r.n == 0) return;
    if (w.by_kernel && r.n >= w.limits.small_run && lies_alike_in_blocks(r.from, r.to))
        copy_by_kernel(w, r);
    else
        add_to_batch(w, r);
}

// Gaps closer together than this are checked by reading everything from
// the first to the last of them in one read of the window; gaps farther
// apart are each read on their own, in one batched call for all of them.
// Small pieces close together are cheaper to read whole than to list one
// by one (docs/performance.md has the figures).
constexpr uint64_t gap_read_distance = 2048;

// How far one read from piece k on checks gaps: it walks the unchecked
// pieces after k while each starts within gap_read_distance of the last gap
// found so far (and within one buffer of piece k), and returns where that
// last gap ends, which is where its piece starts.
uint64_t close_gaps_end(const writer_state& w, size_t k) {
    uint64_t end = w.unchecked[k].piece.from;
    for (size_t j = k + 1; j < w.unchecked.size(); ++j) {
        const uint64_t from = w.unchecked[j].piece.from;
        if (from - end > gap_read_distance) break;
        if (w.unchecked[j].gap != 0) end = from;
        if (end - w.unchecked[k].piece.from >= w.limits.buffer) break;
    }
    return end;
}

// The first of the unchecked pieces whose bytes before it in the backup are
// not all zero; unchecked.size() when there is none. Bytes before pieces
// that lie close together are looked at in the window, read anew over
// them; the others are read all together, in few calls.
size_t first_nonzero_gap(writer_state& w) {
    size_t bad = w.unchecked.size();
    w.gap_ranges.clear();
    w.gap_places.clear();
    uint64_t total = 0;
    for (size_t k = 0; k < bad; ++k) {
        const joined_piece& j = w.unchecked[k];
        if (j.gap == 0) continue;
        const uint64_t pos = j.piece.from - j.gap;
        if (!in_window(w, pos, j.gap)) {
            const uint64_t end = close_gaps_end(w, k);
            if (end == j.piece.from) {
                w.gap_ranges.push_back({pos, j.gap});
                w.gap_places.push_back(k);
                total += j.gap;
                continue;
            }
            fill_window(w, pos, std::min<uint64_t>(end - pos, w.limits.buffer));
        }
        if (!all_zero(w.window.data() + (pos - w.window_start), j.gap)) bad = k;
    }
    w.gap_bytes.resize(static_cast<size_t>(total));
    read_ranges(*w.backup, w.gap_ranges, w.gap_bytes.data());
    const std::byte* p = w.gap_bytes.data();
    for (size_t i = 0; i < w.gap_places.size(); p += w.gap_ranges[i].n, ++i)
        if (!all_zero(p, w.gap_ranges[i].n)) return w.gap_places[i];  // before `bad`, which came later
    return bad;
}

void add_piece(writer_state& w, uint64_t from, uint64_t to, uint64_t n);

// Whether checking the bytes between the unchecked pieces reads them whole:
// on average they lie less than gap_read_distance apart (small files).
bool unchecked_are_dense(const writer_state& w) {
    const joined_piece& first = w.unchecked.front();
    const stored_piece& last = w.unchecked.back().piece;
    const uint64_t span = last.from + last.n - (first.piece.from - first.gap);
    return span / w.unchecked.size() < gap_read_distance;
}

// Where the kernel's copy moves every byte anyway, a dense stretch costs
// less read once into the buffer and written from there (as dd copies)
// than read to check the bytes between its pieces and then copied again by
// the kernel. The buffer reads each piece with the bytes after it and sets
// those to zero, so they need no check. The part of the run checked before
// goes as it would have; the next piece starts a new run.
void pass_unchecked_through_buffer(writer_state& w) {
    const joined_piece& first = w.unchecked.front();
    w.run.n = first.piece.to - first.gap - w.run.to;
    emit_run(w, w.run);
    for (const joined_piece& j : w.unchecked) add_to_batch(w, j.piece);
    w.unchecked.clear();
    w.run = {};
}

// Checks the bytes before the unchecked pieces. Where they are not zero the
// run ends before that piece, which starts a new run, and the pieces after
// it join that one as they did this one.
void check_unchecked(writer_state& w) {
    if (w.dense_by_buffer && unchecked_are_dense(w)) return pass_unchecked_through_buffer(w);
    const size_t bad = first_nonzero_gap(w);
    if (bad == w.unchecked.size()) {
        w.unchecked.clear();
        return;
    }
    std::vector<joined_piece> rest(w.unchecked.begin() + static_cast<ptrdiff_t>(bad), w.unchecked.end());
    w.unchecked.clear();
    const stored_piece restart = rest.front().piece;
    w.run.n = restart.to - rest.front().gap - w.run.to;
    emit_run(w, w.run);
    w.run = restart;
    for (size_t k = 1; k < rest.size(); ++k) add_piece(w, rest[k].piece.from, rest[k].piece.to, rest[k].piece.n);
}

void close_run(writer_state& w) {
    while (!w.unchecked.empty()) check_unchecked(w);
    emit_run(w, w.run);
    w.run = {};
}

void add_piece(writer_state& w, uint64_t from, uint64_t to, uint64_t n) {
    if (n == 0) return;
    // A piece shifted within its blocks would go through the buffer with
    // any run it joined (emit_run), so it joins none, and the bytes before
    // it need no check: the buffer has its zero bytes anyway.
    if (!w.by_kernel || !lies_alike_in_blocks(from, to)) {
        if (w.run.n != 0) close_run(w);
        add_to_batch(w, {from, to, n});
        return;
    }
    if (w.run.n != 0) {
        const uint64_t run_from_end = w.run.from + w.run.n;
        const uint64_t gap = to - (w.run.to + w.run.n);
        if (gap < vfs_alignment && from >= run_from_end && from - run_from_end == gap) {
            w.run.n += gap + n;
            w.unchecked.push_back({{from, to, n}, gap});
            if (w.unchecked.size() >= w.limits.gap_batch) check_unchecked(w);
            return;
        }
        close_run(w);
    }
    w.run = {from, to, n};
}

std::span<std::byte> place_in_batch(writer_state& w, uint64_t to, uint64_t n) {
    close_run(w);               // the new file is written in ascending order
    w.piece_dst_end = nullptr;  // the bytes placed stand between that piece and the next
    if (n > w.limits.buffer) return {};
    if (w.batch == nullptr) w.batch = new_batch_buffer(w.limits.buffer);
    const uint64_t end = w.batch_to + w.batch_size;
    if (w.batch_size != 0 && (to < end || to - end >= vfs_alignment || to + n > batch_limit(w))) flush_batch(w);
    if (w.batch_size == 0) {
        w.batch_to = to;
        if (to + n > batch_limit(w)) return {};
    } else {
        std::memset(w.batch.get() + w.batch_size, 0, static_cast<size_t>(to - end));
        w.batch_size += static_cast<size_t>(to - end);
    }
    std::byte* room = w.batch.get() + w.batch_size;
    w.batch_size += static_cast<size_t>(n);
    return {room, static_cast<size_t>(n)};
}

void flush_all(writer_state& w) {
    close_run(w);
    write_batch_out(w);
}

}  // namespace

stored_data_writer::stored_data_writer(const input_file& backup, output_file& out, const stored_data_limits& limits)
    : state_(std::make_unique<writer_state>()) {
    state_->backup = &backup;
    state_->out = &out;
    state_->limits = limits;
    state_->by_kernel = copies_by_kernel(backup, out);
    state_->dense_by_buffer = kernel_copy_moves_bytes(backup, out);
    state_->ask_page_cache = !reads_tell_whether_in_memory(backup);
    // The backup is read from the start of its data block to its end.
    advise_sequential(backup);
}

stored_data_writer::stored_data_writer(stored_data_writer&&) noexcept = default;
stored_data_writer& stored_data_writer::operator=(stored_data_writer&&) noexcept = default;
stored_data_writer::~stored_data_writer() = default;

void stored_data_writer::add(uint64_t from, uint64_t to, uint64_t n) { add_piece(*state_, from, to, n); }

std::span<std::byte> stored_data_writer::place(uint64_t to, uint64_t n) { return place_in_batch(*state_, to, n); }

void stored_data_writer::flush() { flush_all(*state_); }

uint64_t stored_data_writer::copied() const { return state_->copied; }

void stored_data_writer::on_copied(std::function<void(uint64_t copied)> listener) {
    state_->on_copied = std::move(listener);
}

}  // namespace vfs
