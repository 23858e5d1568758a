// The few file-system facilities the tool needs, kept in one place so the
// rest of the code stays free of platform calls: positioned reads of an
// open file (or of bytes already in memory), the image buffer, whole-file
// reads straight into that buffer, an atomic replace of a file, the
// existence test and UTF-8 names as paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vfs {

// Largest number of bytes handed to one read or write call. The OS cuts
// larger calls short anyway; tests lower it to exercise the loops.
inline constexpr size_t default_io_chunk = size_t(1) << 30;

// An archive open for positioned reads. Either an open file (handle) or a
// span of bytes in memory (memory != nullptr), which lets the rebuild run
// on an image held in memory.
struct input_file {
    intptr_t handle = -1;
    const std::byte* memory = nullptr;
    uint64_t size = 0;
    size_t io_chunk = default_io_chunk;

    input_file() = default;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    input_file(input_file&& other) noexcept;
    input_file& operator=(input_file&& other) noexcept;
    ~input_file();
};

// Opens a regular file for reading. Throws std::runtime_error naming the
// path and the reason.
input_file open_input_file(const std::filesystem::path& path);

// Views bytes held in memory as an input file; the bytes must outlive it.
input_file memory_input_file(std::span<const std::byte> bytes);

// Reads exactly dst.size() bytes at pos. The caller has checked the range
// against f.size; a read that still comes back short (the file shrank)
// throws.
void read_at(const input_file& f, uint64_t pos, std::span<std::byte> dst);

// The new archive image: one block of memory, grown in place as the rebuild
// appends to it, never zero-filled before it is written over, never copied
// into a second full-size buffer.
struct image_buffer {
    std::byte* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    image_buffer() = default;
    image_buffer(const image_buffer&) = delete;
    image_buffer& operator=(const image_buffer&) = delete;
    image_buffer(image_buffer&& other) noexcept;
    image_buffer& operator=(image_buffer&& other) noexcept;
    ~image_buffer();

    std::span<std::byte> bytes() { return {data, size}; }
    std::span<const std::byte> bytes() const { return {data, size}; }
};

// Makes room for at least `capacity` bytes in all.
void reserve_image(image_buffer& image, size_t capacity);

// Lengthens the image by n bytes and returns where they start. The new bytes
// are not initialised.
std::byte* grow_image(image_buffer& image, size_t n);

// Appends n zero bytes.
void append_zeros(image_buffer& image, size_t n);

// Appends the whole content of the file at path to the image, read straight
// into it. The file must be a regular file (a link to one counts). Throws
// std::runtime_error naming the path on any failure; the image then has its
// old length.
void append_file(image_buffer& image, const std::filesystem::path& path, size_t io_chunk = default_io_chunk);

// Told how many bytes of a long write are done so far.
using write_progress = std::function<void(uint64_t bytes_written)>;

// Bytes read or written between two progress reports of a long transfer.
inline constexpr size_t progress_piece_size = size_t(16) << 20;

// Writes bytes as the new content of path: into a fresh temporary file in
// the same folder, which is then renamed over path. On failure the
// temporary file is removed and path is left as it was. With on_written,
// the bytes go out in pieces of at most progress_piece_size, each
// reported.
void write_file_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                           size_t io_chunk = default_io_chunk, const write_progress& on_written = {});

// Marks the names of temporary files made by write_file_atomically.
inline constexpr std::string_view temp_file_marker = ".insert_into_vfs-tmp";

// True when anything is at path (links followed). A name whose state
// cannot be learned counts as absent.
bool path_exists(const std::filesystem::path& path);

// What rename_without_replacing did.
enum class rename_outcome {
    renamed,
    target_exists,   // something is at the new name; nothing was changed
    source_missing,  // nothing is at the old name; nothing was changed
};

// Renames from to to in one step, unless something is at to: whatever is
// there is never replaced, also when another process puts it there at the
// same moment. from and to lie in one folder. Throws std::runtime_error
// naming both paths on any other failure.
rename_outcome rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Why the user may not write the file at path, for a message ("Permission
// denied"); empty when they may, and when nothing is there.
std::string write_refusal(const std::filesystem::path& path);

// The path of the running executable.
std::filesystem::path executable_path();

// A path from UTF-8 text, decoded as UTF-8 on every host.
std::filesystem::path path_from_utf8(std::string_view utf8);

// A path's text as UTF-8.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace vfs
