// The few file-system facilities the tool needs, kept in one place so the
// rest of the code stays free of platform calls: positioned reads of an
// open file (or of bytes already in memory), the output file that replaces
// an archive in one rename, copies from file to file, the existence test
// and UTF-8 names as paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vfs {

// Largest number of bytes handed to one read or write call. The OS cuts
// larger calls short anyway; tests lower it to exercise the loops.
inline constexpr size_t default_io_chunk = size_t(1) << 30;

// A failed read of an input file, and a failed write of the output file:
// told apart so that the caller can say which file was at fault, since the
// messages name positions and the output, not the input.
struct file_read_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct file_write_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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
// throws file_read_error, as does a failed read.
void read_at(const input_file& f, uint64_t pos, std::span<std::byte> dst);

// The new archive while it is written: a file with no name yet, or a
// temporary one, in the folder of the name it will get (target), so that
// the finished file can take that name in one rename; or, for tests and
// fuzzing, bytes in memory (memory != nullptr). Dropped without
// commit_output_file, it is removed and target is left as it was.
struct output_file {
    intptr_t handle = -1;
    std::vector<std::byte>* memory = nullptr;
    std::filesystem::path target;
    std::filesystem::path temp;  // the temporary name; empty while the file has none
    size_t io_chunk = default_io_chunk;
    // false: every copy goes through a buffer, as where the system offers
    // no copy of its own (tests use it to run that path everywhere).
    bool kernel_copy = true;

    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    output_file(output_file&& other) noexcept;
    output_file& operator=(output_file&& other) noexcept;
    ~output_file();
};

// Creates the file that will replace target, empty, in target's folder:
// without a name where the system offers that (unless `unnamed` is false),
// with a temporary one otherwise. Throws std::runtime_error naming the
// folder and the reason.
output_file create_output_file(const std::filesystem::path& target, bool unnamed = true);

// An output that collects the bytes in `bytes` (which must outlive it).
output_file memory_output_file(std::vector<std::byte>& bytes);

// Writes bytes at pos. Bytes between the end of the file and pos read as
// zeros.
void write_at(output_file& out, uint64_t pos, std::span<const std::byte> bytes);

// Copies the n bytes at from_pos of `in` to to_pos of `out`, by the kernel
// where the system can (which shares the data instead of copying it where
// the file system allows), through a bounded buffer elsewhere. Throws when
// `in` ends first.
void copy_range(const input_file& in, uint64_t from_pos, output_file& out, uint64_t to_pos, uint64_t n);

// Copies `in` from its start to its real end (which can lie beyond its size
// when it was opened, if it grew meanwhile) to to_pos of `out`; returns the
// number of bytes copied.
uint64_t copy_whole_file(const input_file& in, output_file& out, uint64_t to_pos);

// Gives the finished file the permission bits (and, where the system
// allows, the owner) of `like`, and puts it in place of its target in one
// rename. On failure the file is removed and the target left as it was.
void commit_output_file(output_file& out, const std::filesystem::path& like);

// Marks the names of temporary files made by create_output_file.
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
