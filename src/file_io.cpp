#include "file_io.h"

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
      size(std::exchange(other.size, 0)),
      io_chunk(other.io_chunk) {}

input_file& input_file::operator=(input_file&& other) noexcept {
    if (this != &other) {
        close_file_handle(handle);
        handle = std::exchange(other.handle, -1);
        memory = std::exchange(other.memory, nullptr);
        size = std::exchange(other.size, 0);
        io_chunk = other.io_chunk;
    }
    return *this;
}

input_file::~input_file() { close_file_handle(handle); }

input_file memory_input_file(std::span<const std::byte> bytes) {
    input_file f;
    f.memory = bytes.data();
    f.size = bytes.size();
    return f;
}

void read_at(const input_file& f, uint64_t pos, std::span<std::byte> dst) {
    if (dst.empty()) return;
    if (pos > f.size || dst.size() > f.size - pos)
        throw std::runtime_error("read of " + std::to_string(dst.size()) + " bytes at byte " + std::to_string(pos) +
                                 " runs past the end of the file (" + std::to_string(f.size) + " bytes)");
    if (f.memory != nullptr) {
        std::memcpy(dst.data(), f.memory + pos, dst.size());
        return;
    }
    const size_t got = read_file_at(f.handle, pos, dst.data(), dst.size(), f.io_chunk,
                                    std::to_string(dst.size()) + " bytes at byte " + std::to_string(pos));
    if (got != dst.size())
        throw std::runtime_error("the file ended at byte " + std::to_string(pos + got) + " while reading " +
                                 std::to_string(dst.size()) + " bytes at byte " + std::to_string(pos));
}

void append_file(image_buffer& image, const std::filesystem::path& path, size_t io_chunk) {
    input_file f = open_input_file(path);
    const size_t old_size = image.size;
    const std::string what = quoted(path);
    try {
        // Read what the file held when it was opened, then keep going until
        // it really ends, in case it grew meanwhile.
        size_t expected = static_cast<size_t>(f.size);
        uint64_t pos = 0;
        for (;;) {
            const size_t want = std::max<size_t>(expected, 1);
            std::byte* tail = grow_image(image, want);
            const size_t got = read_file_at(f.handle, pos, tail, want, io_chunk, what);
            image.size -= want - got;
            pos += got;
            if (got < want) break;
            expected = size_t(1) << 16;
        }
    } catch (...) {
        image.size = old_size;
        throw;
    }
}

#ifndef _WIN32
// Windows has its own, in file_io_windows.cpp, on the system's own calls.
bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st);
}
#endif

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace vfs
