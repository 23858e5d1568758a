#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "file_io_platform.h"

namespace vfs {

std::string quoted(const std::filesystem::path& path) {
    std::string s(1, '"');
    s += path_to_utf8(path);
    s += '"';
    return s;
}

std::filesystem::path temp_file_name(const std::filesystem::path& target, uint64_t process, unsigned attempt) {
    return target.parent_path() / path_from_utf8(std::string(temp_file_marker) + "-" + std::to_string(process) + "-" +
                                                 std::to_string(attempt));
}

std::filesystem::path folder_name_of(const std::filesystem::path& target) {
    std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(folder, ec);
    if (ec) return folder;
    dir = dir.lexically_normal();
    if (dir.has_filename() || dir == dir.root_path()) return dir;
    return dir.parent_path();  // "/a/b/" from "/a/b/."
}

input_file::input_file(input_file&& other) noexcept
    : source_(std::exchange(other.source_, {})), size_(std::exchange(other.size_, 0)) {}

input_file& input_file::operator=(input_file&& other) noexcept {
    if (this != &other) {
        if (const open_file* file = std::get_if<open_file>(&source_)) close_file_handle(file->handle);
        source_ = std::exchange(other.source_, {});
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

input_file::~input_file() {
    if (const open_file* file = std::get_if<open_file>(&source_)) close_file_handle(file->handle);
}

input_file memory_input_file(std::span<const std::byte> bytes) { return file_layer::make_input(bytes); }

namespace {

// Reads up to n bytes at pos of `in` into dst; fewer only at its end.
size_t read_some(const input_file& in, uint64_t pos, std::byte* dst, size_t n) {
    if (const file_layer::open_input* file = file_layer::open_file(in))
        return read_file_at(file->handle, pos, dst, n, file->io_chunk,
                            std::to_string(n) + " bytes at byte " + std::to_string(pos));
    const std::span<const std::byte> memory = file_layer::memory(in);
    if (pos >= memory.size()) return 0;
    const size_t got = static_cast<size_t>(std::min<uint64_t>(n, memory.size() - pos));
    std::memcpy(dst, memory.data() + pos, got);
    return got;
}

// Throws unless the n bytes at pos lie inside the file as it was opened.
void check_range(const input_file& f, uint64_t pos, uint64_t n) {
    if (pos > f.size() || n > f.size() - pos)
        throw file_read_error("read of " + std::to_string(n) + " bytes at byte " + std::to_string(pos) +
                              " runs past the end of the file (" + std::to_string(f.size()) + " bytes)");
}

// A read of n bytes at pos that came back with `got`: the file shrank
// after it was opened. A read that found nothing can start past the end of
// a file that shrank by more; its end is then looked for with one-byte
// reads, halving the distance, so that the failure names where it ends.
file_read_error short_read(const input_file& f, uint64_t pos, uint64_t got, uint64_t n) {
    uint64_t end = pos + got;
    for (uint64_t lo = 0; got == 0 && lo < end;) {  // a byte before lo, none at end
        const uint64_t mid = lo + (end - lo) / 2;
        std::byte probe{};
        if (read_some(f, mid, &probe, 1) == 1)
            lo = mid + 1;
        else
            end = mid;
    }
    return file_read_error("the file ended at byte " + std::to_string(end) + " while reading " + std::to_string(n) +
                           " bytes at byte " + std::to_string(pos));
}

}  // namespace

void read_at(const input_file& f, uint64_t pos, std::span<std::byte> dst) {
    if (dst.empty()) return;
    check_range(f, pos, dst.size());
    if (const size_t got = read_some(f, pos, dst.data(), dst.size()); got != dst.size())
        throw short_read(f, pos, got, dst.size());
}

size_t read_up_to(const input_file& f, uint64_t pos, std::span<std::byte> dst) {
    return dst.empty() ? 0 : read_some(f, pos, dst.data(), dst.size());
}

void read_ranges(const input_file& f, std::span<const byte_range> ranges, std::byte* dst) {
    for (const byte_range& r : ranges) check_range(f, r.pos, r.n);
    if (const file_layer::open_input* file = file_layer::open_file(f);
        file && read_ranges_at(file->handle, ranges, dst))
        return;
    // One read each: also where the batched read met the end of a file that
    // shrank, so that the failure names where it ended.
    for (const byte_range& r : ranges) {
        read_at(f, r.pos, {dst, static_cast<size_t>(r.n)});
        dst += r.n;
    }
}

namespace {

// Where a file that ended while read_each_part read it ended: at `pos`,
// where a part's read came back with `got` bytes, unless that read found
// nothing and bytes passed over came before it (`passed`, from pos on back),
// which may have ended first.
uint64_t end_before(const input_file& f, uint64_t pos, size_t got, uint64_t passed) {
    if (got != 0 || passed == 0) return pos + got;
    std::vector<std::byte> probe(static_cast<size_t>(passed));
    return pos - passed + read_some(f, pos - passed, probe.data(), probe.size());
}

// read_scattered where the system cannot read into several places in one
// call, or from memory: each part that takes bytes on its own, straight
// into it.
void read_each_part(const input_file& f, const uint64_t start, std::span<const read_part> parts, uint64_t total) {
    uint64_t pos = start, passed = 0;  // passed: bytes passed over just before pos
    for (const read_part& p : parts) {
        if (p.dst == nullptr || p.n == 0) {
            passed += p.n;
        } else if (const size_t got = read_some(f, pos, p.dst, p.n); got == p.n) {
            passed = 0;
        } else {
            throw short_read(f, start, end_before(f, pos, got, passed) - start, total);
        }
        pos += p.n;
    }
}

}  // namespace

bool read_scattered(const input_file& f, uint64_t pos, std::span<const read_part> parts, std::span<std::byte> scratch) {
    uint64_t n = 0;
    for (const read_part& p : parts) {
        if (p.dst == nullptr && p.n > scratch.size())
            throw std::invalid_argument("bytes passed over in a read do not fit its scratch buffer");
        n += p.n;
    }
    if (n == 0) return false;
    check_range(f, pos, n);
    if (const file_layer::open_input* file = file_layer::open_file(f))
        if (const std::optional<scattered_read> r =
                read_file_scattered(file->handle, pos, parts, scratch, file->io_chunk,
                                    std::to_string(n) + " bytes at byte " + std::to_string(pos))) {
            if (r->read != n) throw short_read(f, pos, r->read, n);
            return r->waited;
        }
    read_each_part(f, pos, parts, n);
    return false;
}

bool reads_tell_whether_in_memory(const input_file& f) {
    if (const file_layer::open_input* file = file_layer::open_file(f)) return reads_tell_residency(file->handle);
    return true;
}

std::optional<bool> in_memory(const input_file& f, uint64_t pos, uint64_t n) {
    if (const file_layer::open_input* file = file_layer::open_file(f)) return pages_in_memory(file->handle, pos, n);
    return true;
}

void advise_sequential(const input_file& f) {
    if (const file_layer::open_input* file = file_layer::open_file(f)) advise_file_reading(file->handle, 0, 0, true);
}

void advise_read_soon(const input_file& f, uint64_t pos, uint64_t n) {
    if (const file_layer::open_input* file = file_layer::open_file(f); file && n != 0)
        advise_file_reading(file->handle, pos, n, false);
}

// Moving a path and a pointer throws nothing.
output_file::output_file(output_file&& other) noexcept  // NOLINT(bugprone-exception-escape)
    : sink_(std::exchange(other.sink_, static_cast<std::vector<std::byte>*>(nullptr))) {}

output_file& output_file::operator=(output_file&& other) noexcept {
    if (this != &other) {
        if (open_file* file = std::get_if<open_file>(&sink_)) discard_output_file(*file);
        sink_ = std::exchange(other.sink_, static_cast<std::vector<std::byte>*>(nullptr));
    }
    return *this;
}

output_file::~output_file() {
    if (open_file* file = std::get_if<open_file>(&sink_)) discard_output_file(*file);
}

output_file memory_output_file(std::vector<std::byte>& bytes) { return file_layer::make_output(bytes); }

namespace {

// The new archive as a message names it: by the archive's name, never by
// its temporary name, which is gone by the time the user reads the message.
std::string output_name(const file_layer::open_output& out) { return "the new " + quoted(out.target); }

// Whether a test's drive loses this write (output_options::lose_writes);
// notes how far the writes reached.
bool write_lost(file_layer::open_output& file, uint64_t pos, uint64_t n) {
    using lost = output_options::lost_writes;
    const lost how = file.options.lose_writes;
    const bool first = file.written_end == 0;
    const bool behind = pos < file.written_end;
    file.written_end = std::max(file.written_end, pos + n);
    return (how == lost::first && first) || (how == lost::behind_the_end && behind);
}

// Makes the bytes in memory at least pos + n long (new bytes are zero);
// returns where pos is.
std::byte* memory_at(std::vector<std::byte>& memory, uint64_t pos, uint64_t n) {
    const uint64_t end = pos + n;
    if (end < pos || end > memory.max_size()) throw std::bad_alloc();
    if (memory.size() < end) memory.resize(static_cast<size_t>(end));
    return memory.data() + pos;
}

// Copies up to n bytes through a buffer; stops early only where `in` ends.
// Returns the number of bytes copied.
uint64_t copy_through_buffer(const input_file& in, uint64_t from_pos, output_file& out, uint64_t to_pos, uint64_t n) {
    // Not zeroed first: every replacement file passes here, the second time
    // with room for 1 MiB to find out whether it grew, and zeroing that room
    // for every file is work that a rebuild of many small files notices
    // (docs/performance.md).
    const size_t size = static_cast<size_t>(std::min<uint64_t>(n, copy_buffer_size));
    const std::unique_ptr<std::byte[]> buffer = std::make_unique_for_overwrite<std::byte[]>(size);
    uint64_t done = 0;
    while (done < n) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, size));
        const size_t got = read_some(in, from_pos + done, buffer.get(), want);
        write_at(out, to_pos + done, {buffer.get(), got});
        done += got;
        if (got < want) break;
    }
    return done;
}

// Copies up to n bytes, by the kernel where it can and the range lies alike
// within the blocks of both files; stops early only where `in` ends.
// Returns the number of bytes copied.
uint64_t copy_some(const input_file& in, uint64_t from_pos, output_file& out, uint64_t to_pos, uint64_t n) {
    uint64_t done = 0;
    if (copies_by_kernel(in, out) && lies_alike_in_blocks(from_pos, to_pos)) {
        // A file system shares extents only between block-aligned places of
        // both files, and copies a whole call's range when its start is not
        // aligned. Where both positions are equally far from a block
        // boundary, the head up to it goes first, so that the rest can be
        // shared.
        uint64_t head = 0;
        if (from_pos % share_block_size != 0) head = std::min(n, share_block_size - from_pos % share_block_size);
        for (const uint64_t part : {head, n - head}) {
            if (part == 0) continue;
            const file_layer::open_output& to = *file_layer::open_file(out);
            const kernel_copy_result r = kernel_copy_at(file_layer::open_file(in)->handle, from_pos + done, to.handle,
                                                        to_pos + done, part, to.options.io_chunk, output_name(to),
                                                        to.options.refuse_kernel_copy);
            (void)write_lost(*file_layer::open_file(out), to_pos + done, r.copied);
            done += r.copied;
            if (r.unsupported) break;
            if (r.copied < part) return done;  // the input ended
        }
        if (done == n) return done;
    }
    return done + copy_through_buffer(in, from_pos + done, out, to_pos + done, n - done);
}

}  // namespace

void write_at(output_file& out, uint64_t pos, std::span<const std::byte> bytes) {
    if (bytes.empty()) return;
    if (file_layer::open_output* file = file_layer::open_file(out)) {
        if (write_lost(*file, pos, bytes.size())) return;
        write_file_at(file->handle, pos, bytes.data(), bytes.size(), file->options.io_chunk, output_name(*file));
        return;
    }
    std::vector<std::byte>* memory = file_layer::memory(out);
    if (memory == nullptr) throw std::logic_error("write to an output file that was moved away");
    std::memcpy(memory_at(*memory, pos, bytes.size()), bytes.data(), bytes.size());
}

input_file reopen_for_reading(const output_file& out) {
    if (const file_layer::open_output* file = file_layer::open_file(out))
        return reopen_output(*file, output_name(*file));
    const std::vector<std::byte>* memory = file_layer::memory(out);
    if (memory == nullptr) throw std::logic_error("read of an output file that was moved away");
    return memory_input_file(*memory);
}

bool copies_by_kernel(const input_file& in, const output_file& out) {
    const file_layer::open_output* to = file_layer::open_file(out);
    return system_copies_by_kernel && to != nullptr && to->options.kernel_copy && file_layer::open_file(in) != nullptr;
}

void commit_output_file(output_file& out, const std::filesystem::path& like) {
    if (file_layer::open_output* file = file_layer::open_file(out)) (void)commit_open_file(*file, like, {});
}

commit_outcome commit_output_file(output_file& out, const std::filesystem::path& like, const replaced_file& replaced) {
    if (file_layer::open_output* file = file_layer::open_file(out)) return commit_open_file(*file, like, replaced);
    return commit_outcome::committed;
}

void copy_range(const input_file& in, uint64_t from_pos, output_file& out, uint64_t to_pos, uint64_t n) {
    check_range(in, from_pos, n);
    if (const uint64_t got = copy_some(in, from_pos, out, to_pos, n); got != n) throw short_read(in, from_pos, got, n);
}

uint64_t copy_whole_file(const input_file& in, output_file& out, uint64_t to_pos,
                         const std::function<void(uint64_t done)>& on_part) {
    // What the file held when it was opened, in parts when someone listens,
    // then on until it really ends, in case it grew meanwhile.
    uint64_t done = 0;
    const uint64_t part = on_part ? copy_progress_part : in.size();
    while (done < in.size()) {
        const uint64_t want = std::min(part, in.size() - done);
        const uint64_t got = copy_some(in, done, out, to_pos + done, want);
        done += got;
        if (got < want) return done;  // it ended early: the caller tells
        if (on_part) on_part(done);
    }
    for (;;) {
        const uint64_t more = copy_some(in, done, out, to_pos + done, copy_buffer_size);
        done += more;
        if (more < copy_buffer_size) return done;
    }
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace vfs
