#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "file_io_platform.h"

namespace vfs {

std::string quoted(const std::filesystem::path& path) {
    std::string s(1, '"');
    s += path_to_utf8(path);
    s += '"';
    return s;
}

input_file::input_file(input_file&& other) noexcept
    : handle(std::exchange(other.handle, -1)),
      memory(std::exchange(other.memory, nullptr)),
      size_(std::exchange(other.size_, 0)),
      io_chunk(other.io_chunk) {}

input_file& input_file::operator=(input_file&& other) noexcept {
    if (this != &other) {
        close_file_handle(handle);
        handle = std::exchange(other.handle, -1);
        memory = std::exchange(other.memory, nullptr);
        size_ = std::exchange(other.size_, 0);
        io_chunk = other.io_chunk;
    }
    return *this;
}

input_file::~input_file() { close_file_handle(handle); }

input_file memory_input_file(std::span<const std::byte> bytes) {
    input_file f;
    f.memory = bytes.data();
    f.size_ = bytes.size();
    return f;
}

namespace {

// Reads up to n bytes at pos of `in` into dst; fewer only at its end.
size_t read_some(const input_file& in, uint64_t pos, std::byte* dst, size_t n) {
    if (in.memory != nullptr) {
        if (pos >= in.size()) return 0;
        const size_t got = static_cast<size_t>(std::min<uint64_t>(n, in.size() - pos));
        std::memcpy(dst, in.memory + pos, got);
        return got;
    }
    return read_file_at(in.handle, pos, dst, n, in.io_chunk,
                        std::to_string(n) + " bytes at byte " + std::to_string(pos));
}

// Throws unless the n bytes at pos lie inside the file as it was opened.
void check_range(const input_file& f, uint64_t pos, uint64_t n) {
    if (pos > f.size() || n > f.size() - pos)
        throw file_read_error("read of " + std::to_string(n) + " bytes at byte " + std::to_string(pos) +
                              " runs past the end of the file (" + std::to_string(f.size()) + " bytes)");
}

// A read of n bytes at pos that came back with `got`: the file shrank
// after it was opened.
file_read_error short_read(uint64_t pos, uint64_t got, uint64_t n) {
    return file_read_error("the file ended at byte " + std::to_string(pos + got) + " while reading " +
                           std::to_string(n) + " bytes at byte " + std::to_string(pos));
}

}  // namespace

void read_at(const input_file& f, uint64_t pos, std::span<std::byte> dst) {
    if (dst.empty()) return;
    check_range(f, pos, dst.size());
    if (const size_t got = read_some(f, pos, dst.data(), dst.size()); got != dst.size())
        throw short_read(pos, got, dst.size());
}

void read_ranges(const input_file& f, std::span<const byte_range> ranges, std::byte* dst) {
    for (const byte_range& r : ranges) check_range(f, r.pos, r.n);
    if (f.memory == nullptr && read_ranges_at(f.handle, ranges, dst)) return;
    // One read each: also where the batched read met the end of a file that
    // shrank, so that the failure names where it ended.
    for (const byte_range& r : ranges) {
        read_at(f, r.pos, {dst, static_cast<size_t>(r.n)});
        dst += r.n;
    }
}

output_file::output_file(output_file&& other) noexcept
    : handle(std::exchange(other.handle, -1)),
      memory(std::exchange(other.memory, nullptr)),
      target(std::move(other.target)),
      temp(std::exchange(other.temp, {})),
      io_chunk(other.io_chunk),
      kernel_copy(other.kernel_copy),
      refuse_kernel_copy(other.refuse_kernel_copy) {}

output_file& output_file::operator=(output_file&& other) noexcept {
    if (this != &other) {
        discard_output_file(*this);
        handle = std::exchange(other.handle, -1);
        memory = std::exchange(other.memory, nullptr);
        target = std::move(other.target);
        temp = std::exchange(other.temp, {});
        io_chunk = other.io_chunk;
        kernel_copy = other.kernel_copy;
        refuse_kernel_copy = other.refuse_kernel_copy;
    }
    return *this;
}

output_file::~output_file() { discard_output_file(*this); }

output_file memory_output_file(std::vector<std::byte>& bytes) {
    output_file out;
    out.memory = &bytes;
    return out;
}

namespace {

std::string output_name(const output_file& out) {
    return out.temp.empty() ? "the new " + quoted(out.target) : quoted(out.temp);
}

// Makes the memory output at least `end` bytes long; new bytes are zero.
std::byte* memory_at(output_file& out, uint64_t pos, uint64_t n) {
    const uint64_t end = pos + n;
    if (end < pos || end > out.memory->max_size()) throw std::bad_alloc();
    if (out.memory->size() < end) out.memory->resize(static_cast<size_t>(end));
    return out.memory->data() + pos;
}

// Copies up to n bytes through a buffer; stops early only where `in` ends.
// Returns the number of bytes copied.
uint64_t copy_through_buffer(const input_file& in, uint64_t from_pos, output_file& out, uint64_t to_pos, uint64_t n) {
    std::vector<std::byte> buffer(static_cast<size_t>(std::min<uint64_t>(n, copy_buffer_size)));
    uint64_t done = 0;
    while (done < n) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, buffer.size()));
        const size_t got = read_some(in, from_pos + done, buffer.data(), want);
        write_at(out, to_pos + done, {buffer.data(), got});
        done += got;
        if (got < want) break;
    }
    return done;
}

// The block size of file systems that share extents (4 KiB on the usual
// ones; a larger block is a multiple of it).
constexpr uint64_t share_block_size = 4096;

// Copies up to n bytes, by the kernel where it can; stops early only where
// `in` ends. Returns the number of bytes copied.
uint64_t copy_some(const input_file& in, uint64_t from_pos, output_file& out, uint64_t to_pos, uint64_t n) {
    uint64_t done = 0;
    if (copies_by_kernel(in, out)) {
        // A file system shares extents only between block-aligned places of
        // both files, and copies a whole call's range when its start is not
        // aligned. Where both positions are equally far from a block
        // boundary, the head up to it goes first, so that the rest can be
        // shared.
        uint64_t head = 0;
        if (from_pos % share_block_size == to_pos % share_block_size && from_pos % share_block_size != 0)
            head = std::min(n, share_block_size - from_pos % share_block_size);
        for (const uint64_t part : {head, n - head}) {
            if (part == 0) continue;
            const kernel_copy_result r = kernel_copy_at(in.handle, from_pos + done, out.handle, to_pos + done, part,
                                                        out.io_chunk, output_name(out), out.refuse_kernel_copy);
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
    if (out.memory != nullptr) {
        std::memcpy(memory_at(out, pos, bytes.size()), bytes.data(), bytes.size());
        return;
    }
    write_file_at(out.handle, pos, bytes.data(), bytes.size(), out.io_chunk, output_name(out));
}

bool copies_by_kernel(const input_file& in, const output_file& out) {
    return system_copies_by_kernel && out.kernel_copy && in.memory == nullptr && out.memory == nullptr;
}

void copy_range(const input_file& in, uint64_t from_pos, output_file& out, uint64_t to_pos, uint64_t n) {
    check_range(in, from_pos, n);
    if (const uint64_t got = copy_some(in, from_pos, out, to_pos, n); got != n) throw short_read(from_pos, got, n);
}

uint64_t copy_whole_file(const input_file& in, output_file& out, uint64_t to_pos) {
    // What the file held when it was opened, then on until it really ends,
    // in case it grew meanwhile.
    uint64_t done = copy_some(in, 0, out, to_pos, in.size());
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
