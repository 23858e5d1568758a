// What file_io.cpp needs from each platform's file (file_io_posix.cpp,
// file_io_windows.cpp), and the helpers they share. Not for use elsewhere,
// but by the tests of this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"

namespace vfs {

// A path in double quotes, as UTF-8, for error messages.
std::string quoted(const std::filesystem::path& path);

// Closes an open input_file handle; does nothing for -1.
void close_file_handle(intptr_t handle);

// Reads from the open file at pos until n bytes are in dst or the file
// ends, in calls of at most io_chunk bytes; returns the number of bytes
// read. Throws std::runtime_error "cannot read <what>: <reason>".
size_t read_file_at(intptr_t handle, uint64_t pos, std::byte* dst, size_t n, size_t io_chunk, const std::string& what);

// Reads the ranges (which lie inside the file as it was opened) into dst,
// one after the other, in few calls; false where the system cannot, or
// when a range is no longer inside the file (the caller then reads each
// range on its own, which names the failure).
bool read_ranges_at(intptr_t handle, std::span<const byte_range> ranges, std::byte* dst);

// Writes n bytes at pos of the open file, in calls of at most io_chunk
// bytes. Throws std::runtime_error "cannot write <what>: <reason>".
void write_file_at(intptr_t handle, uint64_t pos, const std::byte* src, size_t n, size_t io_chunk,
                   const std::string& what);

// Largest buffer a copy through memory uses.
inline constexpr size_t copy_buffer_size = size_t(1) << 20;

// Whether kernel_copy_at can copy at all on this system.
#if defined(__linux__)
inline constexpr bool system_copies_by_kernel = true;
#else
inline constexpr bool system_copies_by_kernel = false;
#endif

struct kernel_copy_result {
    uint64_t copied = 0;       // bytes copied, fewer than asked where the input ended
    bool unsupported = false;  // the system cannot copy the rest between these files
};

// Copies up to n bytes from pos `from` of one open file to pos `to` of
// another inside the kernel, in calls of at most io_chunk bytes. Throws
// std::runtime_error "cannot write <what>: <reason>" on a real failure.
kernel_copy_result kernel_copy_at(intptr_t in, uint64_t from, intptr_t out, uint64_t to, uint64_t n, size_t io_chunk,
                                  const std::string& what, const kernel_copy_refusal& refusal = {});

// Closes an output file that was not committed and removes it.
void discard_output_file(output_file& out) noexcept;
#ifdef _WIN32
// A name as the Windows calls get it: absolute, in the "\\?\" form that
// no 260-character limit applies to.
std::wstring system_name(const std::filesystem::path& path);
#endif
#ifndef _WIN32
// rename_without_replacing where the file system offers no rename that
// refuses to replace: a hard link under the new name, which fails when the
// name is taken, then the old name removed. Works for everything but
// folders, on file systems with hard links.
rename_outcome rename_by_link(const std::filesystem::path& from, const std::filesystem::path& to);
#endif

}  // namespace vfs
