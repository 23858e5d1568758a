// Files read by the tool: an archive or a replacement file open for
// positioned reads (or bytes already in memory, for tests and fuzzing). The
// platform's calls stay in file_io_posix.cpp and file_io_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <variant>

namespace vfs {

// Largest number of bytes handed to one read or write call. The OS cuts
// larger calls short anyway; tests lower it to exercise the loops.
inline constexpr size_t default_io_chunk = size_t(1) << 30;

// A failed read of an input file. Its message names positions, not the
// file: the caller, who knows which file it read, adds that.
struct file_read_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How an input file is read: the tool's defaults, or what a test sets.
struct input_options {
    // Largest number of bytes handed to one read call.
    size_t io_chunk = default_io_chunk;
};

struct file_layer;

// An archive or a replacement file open for positioned reads: an open file
// (open_input_file), or bytes in memory (memory_input_file), which lets the
// rebuild run on an archive held in memory (tests, fuzzing). Which of the
// two it is, only the file layer itself (file_io*.cpp) sees. A default
// input_file holds no bytes, until a file is moved into it.
class input_file {
public:
    input_file() = default;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    input_file(input_file&& other) noexcept;
    input_file& operator=(input_file&& other) noexcept;
    ~input_file();

    // The size of the file when it was opened.
    uint64_t size() const { return size_; }

private:
    friend struct file_layer;
    // An open file: the system's handle of it (a descriptor; a HANDLE on
    // Windows), closed with the input_file.
    struct open_file {
        intptr_t handle = -1;
        size_t io_chunk = default_io_chunk;
    };
    // The bytes: an open file, or memory that outlives the input_file.
    std::variant<std::span<const std::byte>, open_file> source_;
    uint64_t size_ = 0;
};

// Opens a regular file for reading. Throws std::runtime_error naming the
// path and the reason.
input_file open_input_file(const std::filesystem::path& path, const input_options& options = {});

// What tells one file from another, and whether it changed: the device and
// the file's number on it (on Windows the volume's serial number and the
// file index), its size, and the times of the last change of its bytes and
// of its entry (a rename or a new link changes the latter only), in
// nanoseconds (Windows: its own ticks).
struct file_identity {
    uint64_t device = 0;
    uint64_t file = 0;  // 0: not known (file systems through FUSE number a file anew when they like)
    uint64_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;
    bool operator==(const file_identity&) const = default;
};

// The units of a file_identity's times per second: nanoseconds since 1970
// on POSIX systems, 100-nanosecond ticks since 1601 on Windows.
#ifdef _WIN32
inline constexpr int64_t file_time_per_second = 10000000;
#else
inline constexpr int64_t file_time_per_second = 1000000000;
#endif

// The time now, in the units and from the epoch of a file_identity's times.
int64_t file_time_now();

// Whether a and b are surely one file, whatever its bytes.
inline bool same_file(const file_identity& a, const file_identity& b) {
    return a.device == b.device && a.file == b.file && a.file != 0;
}

// Whether a and b may be one file: on one device, and the same file where
// both numbers are known.
inline bool may_be_same_file(const file_identity& a, const file_identity& b) {
    return a.device == b.device && (a.file == b.file || a.file == 0 || b.file == 0);
}

// Whether a and b may be one file with the same bytes, whatever happened to
// its names meanwhile (the entry's change time is not compared).
inline bool same_file_and_bytes(const file_identity& a, const file_identity& b) {
    return may_be_same_file(a, b) && a.size == b.size && a.modified == b.modified;
}

// The identity of the file that f holds open, as it is now; std::nullopt
// for bytes in memory. Throws std::runtime_error when the system cannot
// tell.
std::optional<file_identity> identity_of(const input_file& f);

// Views bytes held in memory as an input file; the bytes must outlive it.
input_file memory_input_file(std::span<const std::byte> bytes);

// Reads exactly dst.size() bytes at pos. The caller has checked the range
// against f.size(); a read that still comes back short (the file shrank)
// throws file_read_error, as does a failed read.
void read_at(const input_file& f, uint64_t pos, std::span<std::byte> dst);

// Reads up to dst.size() bytes at pos into dst and returns how many it
// read: fewer only where the file ends, which can lie beyond its size when
// it was opened (it grew meanwhile). Throws file_read_error when a read
// fails.
size_t read_up_to(const input_file& f, uint64_t pos, std::span<std::byte> dst);

struct byte_range {
    uint64_t pos = 0;
    uint64_t n = 0;
};

// Reads each range in turn into dst, one after the other (dst holds their
// total length): many small ranges in few calls where the system allows,
// a read each elsewhere. Throws as read_at does.
void read_ranges(const input_file& f, std::span<const byte_range> ranges, std::byte* dst);

// A part of a scattered read: the next n bytes of the file go to dst, or,
// where dst is null, are passed over.
struct read_part {
    std::byte* dst = nullptr;
    size_t n = 0;
};

// Reads the bytes of f from pos on into the parts in turn, each part taking
// the bytes that follow the part before it: in few calls where the system
// allows (the bytes passed over land in scratch, which is at least as long
// as the longest of them), a read for each part that takes bytes elsewhere.
// Returns whether some of the bytes were not in memory, so that the read
// waited for the disk (false where the system does not tell). Throws as
// read_at does.
bool read_scattered(const input_file& f, uint64_t pos, std::span<const read_part> parts, std::span<std::byte> scratch);

// Whether read_scattered tells of f whether its bytes were in memory:
// false where the system cannot (file systems that refuse reads which take
// only what memory holds: overlayfs, FUSE); bytes in memory always are.
bool reads_tell_whether_in_memory(const input_file& f);

// Whether the n bytes at pos of f are all in memory, so that reading them
// waits for no disk: for an open file, whether the system's page cache
// holds every page of them (nullopt where the system cannot tell); bytes in
// memory are. Asks the system without reading a byte.
std::optional<bool> in_memory(const input_file& f, uint64_t pos, uint64_t n);

// Tells the system that f will be read from its start to its end, so that
// it reads ahead further; and that the n bytes at pos will be read soon, so
// that it starts reading them while the bytes before them are worked on. A
// hint: where the system takes none, nothing happens.
void advise_sequential(const input_file& f);
void advise_read_soon(const input_file& f, uint64_t pos, uint64_t n);

}  // namespace vfs
