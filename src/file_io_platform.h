// What file_io.cpp needs from each platform's file (file_io_posix.cpp,
// file_io_windows.cpp), and the helpers they share. Not for use elsewhere,
// but by the tests of this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"

namespace vfs {

// A path in double quotes, as UTF-8, for error messages.
std::string quoted(const std::filesystem::path& path);

// What input_file and output_file are made of, for the file layer's own
// code alone (file_io.cpp and the platform files); everybody else knows
// them by the functions of input_file.h and output_file.h only.
struct file_layer {
    using open_input = input_file::open_file;
    using open_output = output_file::open_file;

    // An input_file on an open file, which it closes from now on; its size
    // is set once it is known.
    static input_file make_input(open_input file) {
        input_file f;
        f.source_ = file;
        return f;
    }
    static void set_size(input_file& f, uint64_t size) { f.size_ = size; }
    static input_file make_input(std::span<const std::byte> bytes) {
        input_file f;
        f.source_ = bytes;
        f.size_ = bytes.size();
        return f;
    }
    // The open file, or nullptr for bytes in memory.
    static const open_input* open_file(const input_file& f) { return std::get_if<open_input>(&f.source_); }
    // The bytes in memory, or an empty span for an open file.
    static std::span<const std::byte> memory(const input_file& f) {
        const auto* bytes = std::get_if<std::span<const std::byte>>(&f.source_);
        return bytes != nullptr ? *bytes : std::span<const std::byte>{};
    }

    // An output_file on an open file, which it closes and removes from now
    // on, unless it is committed.
    static output_file make_output(open_output file) {
        output_file out;
        out.sink_ = std::move(file);
        return out;
    }
    static output_file make_output(std::vector<std::byte>& bytes) {
        output_file out;
        out.sink_ = &bytes;
        return out;
    }
    // The open file, or nullptr for bytes in memory.
    static open_output* open_file(output_file& out) { return std::get_if<open_output>(&out.sink_); }
    static const open_output* open_file(const output_file& out) { return std::get_if<open_output>(&out.sink_); }
    // The bytes in memory, or nullptr for an open file.
    static std::vector<std::byte>* memory(output_file& out) {
        auto* bytes = std::get_if<std::vector<std::byte>*>(&out.sink_);
        return bytes != nullptr ? *bytes : nullptr;
    }
    static const std::vector<std::byte>* memory(const output_file& out) {
        const auto* bytes = std::get_if<std::vector<std::byte>*>(&out.sink_);
        return bytes != nullptr ? *bytes : nullptr;
    }
};

// Closes an open file's handle; does nothing for -1.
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

// What read_file_scattered read: the number of bytes (fewer where the
// file ended), and whether some of them were not in memory, so that the
// call waited for the disk.
struct scattered_read {
    uint64_t read = 0;
    bool waited = false;
};

// Reads the bytes from pos on into the parts in turn (read_scattered), in
// calls of at most io_chunk bytes, the bytes passed over into scratch; or
// nothing where the system cannot read into several places in one call.
// Throws std::runtime_error "cannot read <what>: <reason>".
std::optional<scattered_read> read_file_scattered(intptr_t handle, uint64_t pos, std::span<const read_part> parts,
                                                  std::span<std::byte> scratch, size_t io_chunk,
                                                  const std::string& what);

// Whether reads of the open file tell whether they waited for the disk
// (read_file_scattered's `waited`): false where the system refuses reads
// that take only what memory holds (overlayfs, FUSE) or has none.
bool reads_tell_residency(intptr_t handle);

// Whether every page of the n bytes at pos of the open file is in memory
// (bytes past its end count as such); nullopt where the system cannot tell.
std::optional<bool> pages_in_memory(intptr_t handle, uint64_t pos, uint64_t n);

// Hints to the system how the open file will be read (advise_sequential,
// advise_read_soon; n == 0: from pos to the end, sequentially). Does
// nothing where the system takes no such hints.
void advise_file_reading(intptr_t handle, uint64_t pos, uint64_t n, bool sequential);

// Writes n bytes at pos of the open file, in calls of at most io_chunk
// bytes. Throws std::runtime_error "cannot write <what>: <reason>".
void write_file_at(intptr_t handle, uint64_t pos, const std::byte* src, size_t n, size_t io_chunk,
                   const std::string& what);

// The temporary name of the new target in attempt `attempt` of process
// `process`: a short name of its own in target's folder, so that it fits
// wherever the target's name fits, marked with temp_file_marker, whose
// leading dot keeps it out of batch listings.
std::filesystem::path temp_file_name(const std::filesystem::path& target, uint64_t process, unsigned attempt);

// The folder of target as the user knows it, for messages: a full path
// (target's own when it cannot be made full).
std::filesystem::path folder_name_of(const std::filesystem::path& target);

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

// reopen_for_reading for an open file; `what` names it in messages.
input_file reopen_output(const file_layer::open_output& out, const std::string& what);

// Closes an output file that was not committed and removes it.
void discard_output_file(file_layer::open_output& out) noexcept;

// commit_output_file for an open file.
commit_outcome commit_open_file(file_layer::open_output& out, const std::filesystem::path& like,
                                const replaced_file& replaced);

// The steps of first_run_backup, each platform's own.

// Gives the file at archive the name backup as well, never replacing
// anything at backup, also when another process puts something there at the
// same moment: a hard link, so that the archive's name keeps the archive
// until the new one takes its place; where the file system has no hard
// links (or may_link is false, for tests), a rename that never replaces.
// Registers what it made for the interrupting signals to undo, in the same
// step. Throws file_in_use_error when another program holds the archive,
// std::runtime_error naming both paths on any other failure.
backup_outcome make_backup_name(const std::filesystem::path& archive, const std::filesystem::path& backup,
                                bool may_link);

// Removes a backup name that make_backup_name linked, when archive and
// backup still name one file; returns false, and leaves backup alone, when
// they do not. Throws std::runtime_error when the removal fails.
bool remove_linked_backup(const std::filesystem::path& archive, const std::filesystem::path& backup);

// The backup is settled (the new archive is in place, or the backup's
// making was undone): signals no longer undo it.
void settle_backup_name();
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
