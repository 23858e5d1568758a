#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "file_io_platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif

namespace vfs {

namespace {

template <class error = std::runtime_error>
[[noreturn]] void throw_errno(const std::string& what, int err) {
    throw error(what + ": " + std::generic_category().message(err));
}

int open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// What an interrupted run must undo: the temporary file to remove, and the
// backup that a first run made: a second name to remove, or, where the file
// system has no hard links, the archive renamed away, to be renamed back.
// Only a signal handler can do that, and it can only read plain global
// memory: this is the one piece of global state.
// The temporary name is set only where the system offers no file without a
// name (see create_output_file), or while a finished file takes its place.
char pending_temp_name[4096];
volatile std::sig_atomic_t pending_temp_set = 0;
char pending_backup_name[4096];
char pending_archive_name[4096];
enum : std::sig_atomic_t { no_backup = 0, linked_backup = 1, renamed_backup = 2 };
volatile std::sig_atomic_t pending_backup = no_backup;

// Undoes the backup's making, never touching anything that is at the
// archive's name by now: the second name goes while both names still name
// one file, and a renamed backup is renamed back, never over anything. Only
// calls that a signal handler may make.
void undo_backup() {
    if (pending_backup == linked_backup) {
        struct stat a {
        }, b{};
        if (::lstat(pending_archive_name, &a) == 0 && ::lstat(pending_backup_name, &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            ::unlink(pending_backup_name);
        return;
    }
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, pending_backup_name, AT_FDCWD, pending_archive_name, RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) return;
#endif
    if (::link(pending_backup_name, pending_archive_name) == 0) {
        ::unlink(pending_backup_name);
        return;
    }
    if (errno == EEXIST) return;
    // Neither (FAT, exFAT): claim the archive's name, then rename onto the
    // claim; anything already there keeps the claim from being made.
    const int fd = ::open(pending_archive_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::close(fd);
    if (::rename(pending_backup_name, pending_archive_name) != 0) ::unlink(pending_archive_name);
}

void clean_up_and_die(int sig) {
    const int saved_errno = errno;
    if (pending_temp_set) ::unlink(pending_temp_name);
    if (pending_backup != no_backup) undo_backup();
    errno = saved_errno;
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Sets clean_up_and_die for SIGINT, SIGTERM and SIGHUP, once; the handlers
// stay.
void set_signal_handlers() {
    static const bool handlers_set = [] {
        struct sigaction sa {};
        sa.sa_handler = clean_up_and_die;
        sigemptyset(&sa.sa_mask);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            // A signal that the caller chose to ignore stays ignored.
            if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            ::sigaction(sig, &sa, nullptr);
        }
        return true;
    }();
    (void)handlers_set;
}

// Copies a path into a handler's buffer; false when it does not fit.
bool copy_name(char (&buffer)[4096], const std::filesystem::path& path) {
    const std::string& name = path.native();
    if (name.empty() || name.size() >= sizeof buffer) return false;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

// Registers the temporary name for removal on SIGINT, SIGTERM and SIGHUP
// (empty: nothing to remove).
void set_pending_temp(const std::filesystem::path& temp) {
    set_signal_handlers();
    pending_temp_set = 0;
    if (copy_name(pending_temp_name, temp)) pending_temp_set = 1;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    const std::filesystem::path dir = target.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

// Creates a fresh named temporary file beside target.
int create_named_temp(const std::filesystem::path& target, std::filesystem::path& temp) {
    for (unsigned attempt = 0;; ++attempt) {
        temp = temp_file_name(target, static_cast<uint64_t>(::getpid()), attempt);
        const int fd = open_fd(temp, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) return fd;
        // The user knows the folder, not the name the file would have had.
        if (errno != EEXIST || attempt > 1000)
            throw_errno<file_write_error>("cannot write into the folder " + quoted(folder_name_of(target)), errno);
    }
}

}  // namespace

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

void write_file_at(intptr_t handle, uint64_t pos, const std::byte* src, size_t n, size_t io_chunk,
                   const std::string& what) {
    size_t done = 0;
    while (done < n) {
        const size_t want = std::min(n - done, io_chunk);
        const ssize_t put = ::pwrite(static_cast<int>(handle), src + done, want, static_cast<off_t>(pos + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            throw_errno<file_write_error>("cannot write " + what, errno);
        }
        done += static_cast<size_t>(put);
    }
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

namespace {

// Whether a failed kernel copy leaves the rest to a copy through memory
// instead of failing the write. Kernels, file systems and pairs of files
// that cannot copy between each other say so at any point. A kernel copy
// refused outright (EPERM from a filter of system calls in a container,
// EACCES, EBADF, ETXTBSY) is the same while it has copied nothing; once it
// has, such an error is a real one (a file made immutable meanwhile).
[[maybe_unused]] bool copy_another_way(int error, uint64_t copied) {
    if (error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP) return true;
    return copied == 0 && (error == EPERM || error == EACCES || error == EBADF || error == ETXTBSY);
}

}  // namespace

kernel_copy_result kernel_copy_at(intptr_t in, uint64_t from, intptr_t out, uint64_t to, uint64_t n, size_t io_chunk,
                                  const std::string& what, const kernel_copy_refusal& refusal) {
    kernel_copy_result r;
#if defined(__linux__)
    // copy_file_range shares the extents instead of copying (a reflink)
    // where the file system can and the positions allow it, and copies
    // inside the kernel elsewhere; no byte passes through this process.
    auto off_in = static_cast<off_t>(from);
    auto off_out = static_cast<off_t>(to);
    while (r.copied < n) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(n - r.copied, io_chunk));
        ssize_t got = -1;
        if (refusal.error != 0 && r.copied >= refusal.after) {
            errno = refusal.error;
        } else {
            if (refusal.error != 0) want = static_cast<size_t>(std::min<uint64_t>(want, refusal.after - r.copied));
            got = ::copy_file_range(static_cast<int>(in), &off_in, static_cast<int>(out), &off_out, want, 0);
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            if (copy_another_way(errno, r.copied)) {
                r.unsupported = true;
                return r;
            }
            throw_errno<file_write_error>("cannot write " + what, errno);
        }
        if (got == 0) break;  // the input ended
        r.copied += static_cast<uint64_t>(got);
    }
#else
    (void)in, (void)from, (void)out, (void)to, (void)n, (void)io_chunk, (void)what, (void)refusal;
    r.unsupported = true;
#endif
    return r;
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
    static_assert(sizeof(iovec) * group_ranges * 2 <= 64 * 1024, "two iovec arrays on the stack");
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
    if (fd < 0) throw_errno("cannot open " + quoted(path), errno);
    input_file f = file_layer::make_input({fd, options.io_chunk});
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno("cannot read the size of " + quoted(path), errno);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(quoted(path) + " is not a regular file");
    file_layer::set_size(f, static_cast<uint64_t>(st.st_size));
    return f;
}

output_file create_output_file(const std::filesystem::path& target, const output_options& options) {
#if defined(__linux__) && defined(O_TMPFILE)
    // A file with no name: when the run is killed, the kernel removes it
    // with the process, and nothing is left behind. It gets a name only
    // when it is complete, through /proc/self/fd (or, for a process allowed
    // to, through its descriptor). File systems without such files, and
    // processes that could not name one, fall back to a name from the start.
    const bool can_name_later = ::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0;
    const int fd = options.unnamed && can_name_later ? open_fd(folder_of(target), O_TMPFILE | O_RDWR, 0600) : -1;
    if (fd >= 0) return file_layer::make_output({fd, target, {}, options});
#endif
    std::filesystem::path temp;
    const int named = create_named_temp(target, temp);
    set_pending_temp(temp);
    return file_layer::make_output({named, target, temp, options});
}

input_file reopen_output(const file_layer::open_output& out, const std::string& what) {
    // A new open file, not the descriptor that wrote: through its name, or
    // for a file without one through /proc; a copy of the descriptor where
    // neither can be opened.
    int fd = out.temp.empty() ? open_fd("/proc/self/fd/" + std::to_string(out.handle), O_RDONLY)
                              : open_fd(out.temp, O_RDONLY);
    if (fd < 0) fd = ::fcntl(static_cast<int>(out.handle), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw_errno<file_write_error>("cannot read back " + what, errno);
    input_file f = file_layer::make_input({fd, out.options.io_chunk});
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno<file_write_error>("cannot read back " + what, errno);
    file_layer::set_size(f, static_cast<uint64_t>(st.st_size));
    return f;
}

void discard_output_file(file_layer::open_output& out) noexcept {
    if (out.handle >= 0) ::close(static_cast<int>(out.handle));
    out.handle = -1;
    if (!out.temp.empty()) {
        ::unlink(out.temp.c_str());
        set_pending_temp({});
        out.temp.clear();
    }
}

namespace {

// Gives a file without a name a temporary one, so that it can be renamed.
void link_unnamed(file_layer::open_output& out) {
    const std::string proc_name = "/proc/self/fd/" + std::to_string(out.handle);
    for (unsigned attempt = 0;; ++attempt) {
        const std::filesystem::path temp = temp_file_name(out.target, static_cast<uint64_t>(::getpid()), attempt);
        set_pending_temp(temp);
        int rc = ::linkat(AT_FDCWD, proc_name.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW);
#ifdef AT_EMPTY_PATH
        // Without /proc (a chroot, a minimal container) the file can be
        // named through its descriptor where the process may do that.
        if (rc != 0 && errno == ENOENT)
            rc = ::linkat(static_cast<int>(out.handle), "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH);
#endif
        if (rc == 0) {
            out.temp = temp;
            return;
        }
        set_pending_temp({});
        if (errno != EEXIST || attempt > 1000)
            throw_errno<file_write_error>("cannot give the new " + quoted(out.target) + " its temporary name " +
                                              quoted(temp),
                                          errno);
    }
}

// Whether the two names can trade places in one step: the target is there
// and is a file (or a link) that may end up at the temporary name.
bool can_exchange_with(const std::filesystem::path& target) {
    struct stat st {};
    return ::lstat(target.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

// Puts the finished file at temp in place of target, in one step: target
// names the old file or the new one at every instant. Where the system can,
// the two names trade places and the old file is then removed under the
// temporary name: renaming a new file over an old one makes some file
// systems (ext4) write the whole new file out at once, which takes longer
// than the rebuild itself, and the exchange does not. Killed in between,
// the run leaves the old file under the temporary name, which starts with
// a dot and is never taken for an archive; a signal removes it (the name
// stays registered until it is gone).
void put_in_place(const std::filesystem::path& temp, const std::filesystem::path& target) {
#ifdef RENAME_EXCHANGE
    if (can_exchange_with(target)) {
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            // The new archive is in place; a failure to remove the old one
            // (which hardly happens in a folder just written to) leaves a
            // hidden leftover, not a failed run.
            ::unlink(temp.c_str());
            return;
        }
        // Kernels and file systems without the exchange, and a target that
        // went away meanwhile, take the plain rename.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP && errno != ENOENT)
            throw_errno<file_write_error>("cannot put " + quoted(temp) + " in place of " + quoted(target), errno);
    }
#endif
    if (::rename(temp.c_str(), target.c_str()) != 0)
        throw_errno<file_write_error>("cannot rename " + quoted(temp) + " to " + quoted(target), errno);
}

}  // namespace

namespace {

// The errors of a file system that keeps no permissions or owners.
bool keeps_no_permissions(int err) { return err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP || err == EPERM; }

}  // namespace

void commit_open_file(file_layer::open_output& out, const std::filesystem::path& like) {
    try {
        const std::string what = "the new " + quoted(out.target);
        // File systems that keep no permissions (FAT and exFAT, above all
        // through FUSE) refuse to set them; the file then has what the
        // file system gives every file, as the old one had.
        const auto set_mode = [&](mode_t mode) {
            if (::fchmod(static_cast<int>(out.handle), mode) != 0 && !keeps_no_permissions(errno))
                throw_errno<file_write_error>("cannot set the permissions of " + what, errno);
        };
        struct stat st {};
        if (::stat(like.c_str(), &st) != 0) {
            // Nothing to take them from: the permissions any new file gets.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            set_mode(0666 & ~mask);
        } else {
            set_mode(st.st_mode & 07777);
            // Only a privileged user may give a file away; anybody else
            // keeps the file as their own, as a copy would be.
            if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
                if (::fchown(static_cast<int>(out.handle), st.st_uid, st.st_gid) != 0) {
                    // Keep the owner; a group of the user's own still goes.
                    (void)::fchown(static_cast<int>(out.handle), static_cast<uid_t>(-1), st.st_gid);
                }
        }
        // No fsync: the rename makes the new archive appear whole to every
        // reader, also when the tool is killed. A power cut could still
        // leave it unwritten, but the backup is never touched and the next
        // run rebuilds the archive from it; flushing every archive to disk
        // would more than double the time of a rebuild.
        if (out.temp.empty()) link_unnamed(out);
        const int rc = ::close(static_cast<int>(out.handle));
        out.handle = -1;
        if (rc != 0) throw_errno<file_write_error>("cannot write " + quoted(out.temp), errno);
        put_in_place(out.temp, out.target);
        set_pending_temp({});
        out.temp.clear();
    } catch (...) {
        discard_output_file(out);
        throw;
    }
}

namespace {

std::string cannot_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return "cannot rename " + quoted(from) + " to " + quoted(to);
}

}  // namespace

namespace {

// The errors of a file system that has no hard links (FAT, exFAT, and
// those reached through FUSE), or of a file that has as many as it may.
bool no_hard_links(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EXDEV || err == EMLINK;
}

// A rename that never replaces, on a file system with neither that rename
// nor hard links: the new name is claimed by creating an empty file there
// exclusively, and the file is then renamed onto its own claim. Whatever
// another process put there first keeps the claim from being made. A kill
// between the two steps leaves the empty claim, which the next run
// recognises.
rename_outcome rename_onto_claim(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int fd = open_fd(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return rename_outcome::target_exists;
        throw_errno(cannot_rename(from, to) + ": cannot create " + quoted(to), errno);
    }
    ::close(fd);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        ::unlink(to.c_str());
        if (err == ENOENT) return rename_outcome::source_missing;
        throw_errno(cannot_rename(from, to), err);
    }
    return rename_outcome::renamed;
}

}  // namespace

rename_outcome rename_by_link(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return rename_outcome::target_exists;
        if (errno == ENOENT) return rename_outcome::source_missing;
        if (no_hard_links(errno)) return rename_onto_claim(from, to);
        throw_errno(cannot_rename(from, to), errno);
    }
    if (::unlink(from.c_str()) != 0) {
        const int err = errno;
        ::unlink(to.c_str());
        throw_errno(cannot_rename(from, to), err);
    }
    return rename_outcome::renamed;
}

rename_outcome rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return rename_outcome::renamed;
    if (errno == EEXIST) return rename_outcome::target_exists;
    if (errno == ENOENT) return rename_outcome::source_missing;
    // EINVAL: the file system does not offer it; ENOSYS: nor does the kernel.
    if (errno != EINVAL && errno != ENOSYS) throw_errno(cannot_rename(from, to), errno);
#endif
    return rename_by_link(from, to);
}

namespace {

// Registers the backup's making for undoing on SIGINT, SIGTERM and SIGHUP.
void set_pending_backup(const std::filesystem::path& archive, const std::filesystem::path& backup,
                        std::sig_atomic_t kind) {
    pending_backup = no_backup;
    if (copy_name(pending_backup_name, backup) && copy_name(pending_archive_name, archive)) pending_backup = kind;
}

// Holds SIGINT, SIGTERM and SIGHUP back while it lives, so that the making
// of the backup and its registration for undoing count as one step: a
// signal in between is handled afterwards, and undoes the backup.
struct signals_held {
    sigset_t old{};
    signals_held() {
        set_signal_handlers();
        sigset_t held;
        sigemptyset(&held);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
        ::pthread_sigmask(SIG_BLOCK, &held, &old);
    }
    ~signals_held() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

}  // namespace

backup_outcome make_backup_name(const std::filesystem::path& archive, const std::filesystem::path& backup,
                                bool may_link) {
    const signals_held held;
    if (may_link) {
        // Registered once it is made: a name that another run made at the
        // same moment is never removed.
        if (::link(archive.c_str(), backup.c_str()) == 0) {
            set_pending_backup(archive, backup, linked_backup);
            return backup_outcome::linked;
        }
        const int err = errno;
        if (err == EEXIST) return backup_outcome::target_exists;
        if (err == ENOENT) return backup_outcome::source_missing;
        // File systems without hard links (FAT, exFAT) refuse with EPERM or
        // "not supported", as does a folder at the archive's name; a file
        // that has as many names as it may have is renamed as well.
        if (!no_hard_links(err)) throw_errno("cannot create " + quoted(backup), err);
    }
    switch (rename_without_replacing(archive, backup)) {
        case rename_outcome::renamed:
            set_pending_backup(archive, backup, renamed_backup);
            return backup_outcome::renamed;
        case rename_outcome::target_exists: return backup_outcome::target_exists;
        case rename_outcome::source_missing: return backup_outcome::source_missing;
    }
    return backup_outcome::renamed;
}

bool remove_linked_backup(const std::filesystem::path& archive, const std::filesystem::path& backup) {
    // The names themselves, links not followed, as link() made them.
    struct stat a {
    }, b{};
    if (::lstat(archive.c_str(), &a) != 0 || ::lstat(backup.c_str(), &b) != 0) return false;
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
    if (::unlink(backup.c_str()) != 0) throw_errno("cannot remove " + quoted(backup), errno);
    return true;
}

void settle_backup_name() { pending_backup = no_backup; }

std::string write_refusal(const std::filesystem::path& path) {
    if (::access(path.c_str(), W_OK) == 0) return {};
    if (errno == EACCES || errno == EPERM || errno == EROFS) return std::generic_category().message(errno);
    return {};
}

std::filesystem::path executable_path() {
    // Linux names the running executable only through /proc, which a
    // minimal container or a chroot may lack.
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot read the link \"/proc/self/exe\": " + ec.message());
    return path;
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st);
}

namespace {

entry_type listed_type(unsigned char d_type) {
    switch (d_type) {
        case DT_REG: return entry_type::file;
        case DT_DIR: return entry_type::folder;
        case DT_LNK: return entry_type::link;
        case DT_FIFO:
        case DT_SOCK:
        case DT_CHR:
        case DT_BLK: return entry_type::other;
        default: return entry_type::unknown;
    }
}

}  // namespace

namespace {

// The entries of the open folder fd, which it takes over and closes.
std::optional<std::vector<folder_entry>> list_open_folder(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        close_file_handle(fd);
        return std::nullopt;
    }
    std::vector<folder_entry> entries;
    bool failed = false;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            failed = errno != 0;
            break;
        }
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") entries.push_back({std::string(name), listed_type(e->d_type)});
    }
    ::closedir(dir);
    if (failed) return std::nullopt;
    return entries;
}

int open_folder(const std::filesystem::path& folder) { return open_fd(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK); }

}  // namespace

#ifdef __linux__
namespace {

// Whether names in the open folder fold letter case although its file
// system compares bytes elsewhere: ext4's and tmpfs' case folding is a flag
// of each folder. True when it cannot be learned.
bool folds_case(int fd, decltype(statfs::f_type) type) {
    if (type != EXT4_SUPER_MAGIC && type != TMPFS_MAGIC) return false;  // no case folding there
    int flags = 0;  // the kernel reads and writes an int, whatever the request's type says
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_CASEFOLD_FL) != 0;
}

// Whether the open folder fd finds a name only when it is given byte for
// byte: see names_compared_as_bytes.
bool open_folder_compares_bytes(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    // EXT4_SUPER_MAGIC is ext2's and ext3's as well. Anything else (FAT,
    // exFAT, NTFS, FUSE, network shares, file systems not known here) may
    // fold case or change names on the way; so may XFS, made with ASCII
    // case folding, which only its own geometry call tells, and no system
    // header that every build has describes that call.
    const auto type = fs.f_type;
    return (type == EXT4_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC || type == TMPFS_MAGIC) && !folds_case(fd, type);
}

}  // namespace
#else
namespace {
bool open_folder_compares_bytes(int) { return false; }
}  // namespace
#endif

std::optional<std::vector<folder_entry>> list_folder(const std::filesystem::path& folder) {
    const int fd = open_folder(folder);
    if (fd < 0) return std::nullopt;
    return list_open_folder(fd);
}

std::optional<std::vector<folder_entry>> list_folder_compared_as_bytes(const std::filesystem::path& folder) {
    const int fd = open_folder(folder);
    if (fd < 0) return std::nullopt;
    if (!open_folder_compares_bytes(fd)) {
        close_file_handle(fd);
        return std::nullopt;
    }
    return list_open_folder(fd);
}

bool names_compared_as_bytes(const std::filesystem::path& folder) {
    const int fd = open_folder(folder);
    if (fd < 0) return false;
    const bool exact = open_folder_compares_bytes(fd);
    close_file_handle(fd);
    return exact;
}

std::string case_key(std::string_view name) {
    std::string key(name);
    for (char& ch : key)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return key;
}

}  // namespace vfs
