// The file the tool writes: the new archive, produced in place of the old
// one in a single rename, and filled by writes and by copies from input
// files (by the kernel where the system can).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "input_file.h"

namespace vfs {

// A failed write of the output file (a full disk, a file-size limit, a
// folder the user may not write into, a failed rename into place): its
// message names the file written.
struct file_write_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A kernel copy that fails as a system refuses it, for tests: with the
// error number `error` (EPERM, as under a filter of system calls in a
// container) once `after` bytes of one copy have gone through.
struct kernel_copy_refusal {
    int error = 0;  // 0: no refusal
    uint64_t after = 0;
};

// How the new archive is written: the tool's defaults, or what a test sets.
struct output_options {
    // false: a temporary name from the start, also where the system offers
    // a file without a name.
    bool unnamed = true;
    // Largest number of bytes handed to one write or kernel copy call.
    size_t io_chunk = default_io_chunk;
    // false: every copy goes through a buffer, as where the system offers
    // no copy of its own (tests use it to run that path everywhere).
    bool kernel_copy = true;
    kernel_copy_refusal refuse_kernel_copy{};
    // What the kernel's copy into this file is taken to do, for tests: as
    // its file system says (kernel_copy_moves_bytes), or copy every byte,
    // or share extents, wherever the test runs.
    enum class kernel_copy_kind : uint8_t { as_file_system, moves_bytes, may_share };
    kernel_copy_kind kernel_copy_does = kernel_copy_kind::as_file_system;
    // Writes that the drive loses while it reports them done, for tests:
    // as a driver that loses the first write of a file, or every write that
    // begins before the end of what was written earlier (one FAT driver
    // through FUSE).
    enum class lost_writes : uint8_t { none, first, behind_the_end };
    lost_writes lose_writes = lost_writes::none;
};

// The new archive while it is written: a file with no name yet, or a
// temporary one, in the folder of the name it will get (its target), so
// that the finished file can take that name in one rename; or, for tests
// and fuzzing, bytes in memory. Which of the two it is, only the file layer
// itself (file_io*.cpp) sees. Dropped without commit_output_file, it is
// removed and the target is left as it was.
class output_file {
public:
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    output_file(output_file&& other) noexcept;
    output_file& operator=(output_file&& other) noexcept;
    ~output_file();

private:
    friend struct file_layer;
    output_file() = default;
    // An open file, as create_output_file made it.
    struct open_file {
        intptr_t handle = -1;
        std::filesystem::path target;
        std::filesystem::path temp;  // the temporary name; empty while the file has none
        output_options options;
        file_identity own;         // the file's own identity, so that its names are removed only while they are its
        uint64_t written_end = 0;  // how far the writes reached, for options.lose_writes
    };
    // Where the bytes go: an open file, or a vector that outlives the
    // output_file (null once the file has moved to another output_file).
    std::variant<std::vector<std::byte>*, open_file> sink_;
};

// Creates the file that will replace target, empty, in target's folder:
// without a name where the system offers that (unless options.unnamed is
// false), with a temporary one otherwise. Throws file_write_error naming
// the folder and the reason.
output_file create_output_file(const std::filesystem::path& target, const output_options& options = {});

// An output that collects the bytes in `bytes` (which must outlive it).
output_file memory_output_file(std::vector<std::byte>& bytes);

// Writes bytes at pos. Bytes between the end of the file and pos read as
// zeros.
void write_at(output_file& out, uint64_t pos, std::span<const std::byte> bytes);

// Starts `body` on a thread of its own that the signals on which a run
// undoes its work (SIGINT, SIGTERM, SIGHUP) never reach: their handler then
// runs where the run holds them off around its renames. For writes into the
// new file made while the next bytes are gathered.
std::jthread start_quiet_thread(std::function<void()> body);

// The new file opened anew for reading, as the file system gives its bytes
// back to any reader (a descriptor of its own where the system allows: one
// FAT driver through FUSE answers reads through the descriptor that wrote
// with bytes it did not store, and the others with what it did); for bytes
// in memory, a view of them, valid until the next write. Throws
// file_write_error naming the file when it cannot be opened.
input_file reopen_for_reading(const output_file& out);

// The block size of file systems that share extents (4 KiB on the usual
// ones; a larger block is a multiple of it), and the page size.
inline constexpr uint64_t share_block_size = 4096;

// Whether a range at `from` of one file and at `to` of another lies alike
// within their blocks. Only such a range can the kernel copy well: it can
// share its blocks, or copy whole pages, while a range shifted within its
// pages goes through a pipe of page pieces and each page of the new file is
// written in two parts, which takes longer than a copy through a buffer
// (docs/performance.md has the figures).
constexpr bool lies_alike_in_blocks(uint64_t from, uint64_t to) {
    return from % share_block_size == to % share_block_size;
}

// Copies the n bytes at from_pos of `in` to to_pos of `out`, by the kernel
// where the system can and both places lie alike within their blocks (which
// shares the data instead of copying it where the file system allows),
// through a bounded buffer elsewhere. Throws when `in` ends first.
void copy_range(const input_file& in, uint64_t from_pos, output_file& out, uint64_t to_pos, uint64_t n);

// Whether copy_range from `in` to `out` goes by the kernel: on systems that
// have such a copy, between open files, unless out's options turn it off.
// (The kernel may still refuse a pair of files; copy_range then copies
// through a buffer.)
bool copies_by_kernel(const input_file& in, const output_file& out);

// Whether the kernel's copy from `in` to `out` moves every byte through the
// page cache (ext2/3/4, tmpfs): it neither shares extents nor hands the copy
// to a server, so a stretch that must be read anyway costs less read once
// into a buffer and written from there than read and then copied again.
// False where the kernel does not copy, and on every other file system
// (XFS and Btrfs share extents, network file systems copy on the server,
// overlayfs passes the copy on to the file system beneath).
bool kernel_copy_moves_bytes(const input_file& in, const output_file& out);

// Copies `in` from its start to its real end (which can lie beyond its size
// when it was opened, if it grew meanwhile) to to_pos of `out`; returns the
// number of bytes copied.
// on_part, when given, hears the bytes copied so far after every part of
// copy_progress_part bytes (a file of gigabytes takes a while).
inline constexpr uint64_t copy_progress_part = uint64_t(64) << 20;
uint64_t copy_whole_file(const input_file& in, output_file& out, uint64_t to_pos,
                         const std::function<void(uint64_t done)>& on_part = {});

// Gives the finished file the permission bits (and, where the system
// allows, the owner) of `like`, and puts it in place of its target in one
// step: the target's name holds the old file or the new one at every
// instant. (Where the system can, the two names trade places and the old
// file is then removed; elsewhere the new file is renamed over the old.)
// On failure the file is removed and the target left as it was:
// file_in_use_error when another program holds the target (Windows, after
// a short wait), file_write_error for any other failure.
void commit_output_file(output_file& out, const std::filesystem::path& like);

// What the target's name must hold for the new file to take it: the file
// that the run read and checked, or nothing, where the target was missing
// (or renamed away to be the backup). Anything else there (the game was
// updated meanwhile) is never replaced.
struct replaced_file {
    bool check = false;                     // false: whatever is there is replaced
    std::optional<file_identity> identity;  // the file that must be there; nothing may be, when empty
};

enum class commit_outcome {
    committed,       // the new file is in the target's place
    target_changed,  // the target is no longer what `replaced` says; the new file is removed, nothing replaced
};

// commit_output_file with the check that the target is what `replaced`
// says. Where the names trade places in one step, the file that comes to
// the temporary name is checked, and traded back when it is another; where
// the new file is renamed over the old one, the target is checked right
// before the rename, and a file that takes its name in between is
// replaced. Fails as commit_output_file does.
[[nodiscard]] commit_outcome commit_output_file(output_file& out, const std::filesystem::path& like,
                                                const replaced_file& replaced);

// Sets the finished file's modification time `seconds` before now (the
// file's content is complete: nothing is written after), and returns its
// identity then; std::nullopt for bytes in memory, or where the system does
// not set the time (nothing else changes). A file whose time lies well
// before the moment its identity is kept cannot be written again without
// that identity changing, even where the file system keeps times in steps
// of two seconds.
std::optional<file_identity> date_back_output_file(output_file& out, int seconds);

// Marks the names of temporary files made by create_output_file.
inline constexpr std::string_view temp_file_marker = ".insert_into_vfs-tmp";

// Removes, from the folder of target, every temporary file that a run
// ended without removing (killed, or the power lost): each whose run has
// ended and that nobody holds. A live run's file stays, also in the moment
// between its creation and its lock. create_output_file calls it first.
// Fails without a word: what stays is a hidden file, never a reason to stop.
void remove_leftover_temp_files(const std::filesystem::path& target);

}  // namespace vfs
