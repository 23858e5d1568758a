// The POSIX side of input_file.h: positioned reads, reads into several
// places in one call, batched reads of many small ranges, the hints of how
// a file will be read, and the opening of a file to read.
#include "file_io_platform.h"
#include "file_io_posix.h"
#include "input_file.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vfs {

void close_file_handle(intptr_t handle) {
    if (handle >= 0) ::close(static_cast<int>(handle));
}

size_t read_file_at(intptr_t handle, uint64_t pos, std::byte* dst, size_t n, size_t io_chunk, const std::string& what) {
    size_t done = 0;
    while (done < n) {
        const size_t want = std::min(n - done, io_chunk);
        const ssize_t got = ::pread(static_cast<int>(handle), dst + done, want, static_cast<off_t>(pos + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno<file_read_error>("cannot read " + what, errno);
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

namespace {

constexpr size_t iov_max = 1024;  // IOV_MAX on Linux: the most one call takes

// The iovecs of one call of read_file_scattered: from part k, `skip` bytes
// into it, on to at most iov_max parts and io_chunk bytes.
size_t scattered_call(std::span<const read_part> parts, size_t k, size_t skip, std::span<std::byte> scratch,
                      size_t io_chunk, iovec (&iov)[iov_max]) {
    size_t count = 0, bytes = 0;
    for (; k < parts.size() && count < iov_max && bytes < io_chunk; ++k, skip = 0) {
        const size_t n = std::min(parts[k].n - skip, io_chunk - bytes);
        iov[count++] = {parts[k].dst != nullptr ? parts[k].dst + skip : scratch.data(), n};
        bytes += n;
    }
    return count;
}

#ifdef RWF_NOWAIT
constexpr int nowait_flag = RWF_NOWAIT;
ssize_t preadv_with(int fd, const iovec* iov, size_t count, uint64_t pos, int flags) {
    return ::preadv2(fd, iov, static_cast<int>(count), static_cast<off_t>(pos), flags);
}
#else
constexpr int nowait_flag = 0;  // the system cannot tell what it holds in memory
ssize_t preadv_with(int fd, const iovec* iov, size_t count, uint64_t pos, int) {
    return ::preadv(fd, iov, static_cast<int>(count), static_cast<off_t>(pos));
}
#endif

}  // namespace

std::optional<scattered_read> read_file_scattered(intptr_t handle, uint64_t pos, std::span<const read_part> parts,
                                                  std::span<std::byte> scratch, size_t io_chunk,
                                                  const std::string& what) {
    iovec iov[iov_max];
    scattered_read r;
    size_t k = 0, skip = 0;  // the part the next byte goes to, and how far into it
    // The calls take only what the page cache holds, until one finds
    // nothing there: the rest has to come from the disk.
    int flags = nowait_flag;
    while (k < parts.size()) {
        if (parts[k].n == skip) {
            ++k, skip = 0;
            continue;
        }
        const size_t count = scattered_call(parts, k, skip, scratch, io_chunk, iov);
        const ssize_t got = preadv_with(static_cast<int>(handle), iov, count, pos + r.read, flags);
        if (got < 0 && flags != 0) {
            // EAGAIN: the page cache does not hold them all. A file system
            // that refuses the flag (overlayfs, FUSE: EOPNOTSUPP) cannot
            // tell.
            r.waited = r.waited || errno == EAGAIN;
            flags = 0;
            continue;
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno<file_read_error>("cannot read " + what, errno);
        }
        if (got == 0) break;
        r.read += static_cast<uint64_t>(got);
        for (auto left = static_cast<size_t>(got); left > 0;) {
            const size_t take = std::min(left, parts[k].n - skip);
            left -= take, skip += take;
            if (skip == parts[k].n) ++k, skip = 0;
        }
    }
    return r;
}

bool reads_tell_residency(intptr_t handle) {
#ifdef RWF_NOWAIT
    // One byte read that takes only what memory holds: a file system that
    // refuses such reads says so at once (EOPNOTSUPP), whatever the bytes.
    std::byte one{};
    iovec iov{&one, 1};
    ssize_t got;
    do {
        got = ::preadv2(static_cast<int>(handle), &iov, 1, 0, RWF_NOWAIT);
    } while (got < 0 && errno == EINTR);
    return got >= 0 || errno == EAGAIN;
#else
    (void)handle;
    return false;
#endif
}

std::optional<bool> pages_in_memory(intptr_t handle, uint64_t pos, uint64_t n) {
    // Asked of a mapping of the bytes that is never touched (mincore): also
    // file systems that refuse RWF_NOWAIT (overlayfs, FUSE) give it the
    // pages of the file that holds them.
    const int fd = static_cast<int>(handle);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (pos >= size) return true;
    n = std::min(n, size - pos);
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t lo = pos / page * page;
    const auto length = static_cast<size_t>(pos + n - lo);
    void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(lo));
    if (view == MAP_FAILED) return std::nullopt;
    std::optional<bool> all = true;
    unsigned char pages[1024];
    for (size_t at = 0; at < length && all == true;) {
        const size_t part = std::min<size_t>(length - at, sizeof pages * page);
        if (::mincore(static_cast<char*>(view) + at, part, pages) != 0) {
            all = std::nullopt;
            break;
        }
        const size_t count = (part + page - 1) / page;
        all = std::all_of(pages, pages + count, [](unsigned char p) { return (p & 1) != 0; });
        at += part;
    }
    ::munmap(view, length);
    return all;
}

void advise_file_reading(intptr_t handle, uint64_t pos, uint64_t n, bool sequential) {
    // Linux reads ahead twice as far for a file read sequentially, and
    // starts reading a range told of in advance without waiting for it.
    (void)::posix_fadvise(static_cast<int>(handle), static_cast<off_t>(pos), static_cast<off_t>(n),
                          sequential ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_WILLNEED);
}

#if defined(__linux__)
namespace {

// Reads a group of ranges through one read-only view of the part of the file
// that holds them. process_vm_readv reads the view as another process's
// memory would be read: where a page is no longer in the file (another
// program shortened it), the call fails with an error instead of the SIGBUS
// that touching the view would raise. Reading a range maps the file's pages
// around it (up to a whole large folio of the page cache, 1 MiB and more on
// ext4), so a view spans at most group_span bytes and is gone before the
// next group: memory holds the pages of one span at most.
constexpr size_t group_ranges = 1024;  // IOV_MAX on Linux: the most one call takes
constexpr uint64_t group_span = uint64_t(16) << 20;

// The ranges from one place on that one view takes, and the part of the
// file the view maps: from lo (a page boundary) to hi.
struct range_group {
    size_t end = 0;
    uint64_t lo = 0;
    uint64_t hi = 0;
};

// The group that starts at range `first`: up to group_ranges ranges, lying
// within group_span bytes.
range_group group_from(std::span<const byte_range> ranges, size_t first, uint64_t page) {
    range_group g{first + 1, ranges[first].pos / page * page, ranges[first].pos + ranges[first].n};
    for (; g.end < ranges.size() && g.end - first < group_ranges; ++g.end) {
        const byte_range& r = ranges[g.end];
        const uint64_t lo = std::min(g.lo, r.pos / page * page), hi = std::max(g.hi, r.pos + r.n);
        if (hi - lo > group_span) break;
        g.lo = lo;
        g.hi = hi;
    }
    return g;
}

bool read_range_group(int fd, std::span<const byte_range> ranges, std::byte* dst, uint64_t lo, uint64_t hi) {
    if (ranges.empty()) return true;
    if (ranges.size() > group_ranges) return false;
    if (hi <= lo || hi - lo > SIZE_MAX) return false;
    const size_t length = static_cast<size_t>(hi - lo);
    void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(lo));
    if (view == MAP_FAILED) return false;
    ::madvise(view, length, MADV_RANDOM);
    static_assert(sizeof(iovec) * group_ranges * 2 <= size_t{64} * 1024, "two iovec arrays on the stack");
    iovec local[group_ranges], remote[group_ranges];
    size_t want = 0;
    for (size_t j = 0; j < ranges.size(); ++j) {
        local[j] = {dst + want, static_cast<size_t>(ranges[j].n)};
        remote[j] = {static_cast<char*>(view) + (ranges[j].pos - lo), static_cast<size_t>(ranges[j].n)};
        want += static_cast<size_t>(ranges[j].n);
    }
    const bool ok = ::process_vm_readv(::getpid(), local, ranges.size(), remote, ranges.size(), 0) ==
                    static_cast<ssize_t>(want);
    ::munmap(view, length);
    return ok;
}

}  // namespace
#endif

bool read_ranges_at(intptr_t handle, std::span<const byte_range> ranges, std::byte* dst) {
#if defined(__linux__)
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    for (size_t k = 0; k < ranges.size();) {
        const range_group g = group_from(ranges, k, page);
        const std::span<const byte_range> group = ranges.subspan(k, g.end - k);
        if (!read_range_group(static_cast<int>(handle), group, dst, g.lo, g.hi)) return false;
        for (const byte_range& r : group) dst += r.n;
        k = g.end;
    }
    return true;
#else
    (void)handle, (void)ranges, (void)dst;
    return false;
#endif
}

input_file open_input_file(const std::filesystem::path& path, const input_options& options) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
    // below as no regular file. Reads of regular files are not affected.
    const int fd = open_fd(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        // A socket cannot be opened at all (ENXIO); it is no regular file
        // either, and saying so is what helps.
        const int err = errno;
        struct stat st {};
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            throw std::runtime_error(quoted(path) + " is not a regular file");
        throw_errno("cannot open " + quoted(path), err);
    }
    input_file f = file_layer::make_input({fd, options.io_chunk});
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno("cannot read the size of " + quoted(path), errno);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(quoted(path) + " is not a regular file");
    file_layer::set_size(f, static_cast<uint64_t>(st.st_size));
    return f;
}

std::optional<file_identity> identity_of(const input_file& f) {
    const file_layer::open_input* file = file_layer::open_file(f);
    if (file == nullptr) return std::nullopt;
    struct stat st {};
    if (::fstat(static_cast<int>(file->handle), &st) != 0) throw_errno("cannot look at an open file", errno);
    return lasting_identity(st, static_cast<int>(file->handle), nullptr);
}

}  // namespace vfs
