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
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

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

// Reads until dst is full or the file ends; returns the number of bytes read.
size_t read_fully(int fd, uint64_t pos, std::byte* dst, size_t n, size_t io_chunk, const std::string& what) {
    size_t done = 0;
    while (done < n) {
        const size_t want = std::min(n - done, io_chunk);
        const ssize_t got = ::pread(fd, dst + done, want, static_cast<off_t>(pos + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno<file_read_error>("cannot read " + what, errno);
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

// The name of a temporary file that an interrupted run must remove. Only a
// signal handler can do that, and it can only read plain global memory:
// this is the one piece of global state, and it is used only where the
// system offers no file without a name (see create_output_file).
char pending_temp_name[4096];
volatile std::sig_atomic_t pending_temp_set = 0;

void remove_pending_temp_and_die(int sig) {
    if (pending_temp_set) ::unlink(pending_temp_name);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Registers the temporary name for removal on SIGINT, SIGTERM and SIGHUP
// (empty: nothing to remove). The handlers are set once and stay.
void set_pending_temp(const std::filesystem::path& temp) {
    static const bool handlers_set = [] {
        struct sigaction sa {};
        sa.sa_handler = remove_pending_temp_and_die;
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
    pending_temp_set = 0;
    const std::string& name = temp.native();
    if (name.empty() || name.size() >= sizeof pending_temp_name) return;
    std::memcpy(pending_temp_name, name.c_str(), name.size() + 1);
    pending_temp_set = 1;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    const std::filesystem::path dir = target.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

// A short name of its own in target's folder: it fits wherever the
// archive's name fits, and the leading dot keeps it out of batch listings.
std::filesystem::path temp_name(const std::filesystem::path& target, unsigned attempt) {
    return target.parent_path() / ("." + std::string(temp_file_marker).substr(1) + "-" +
                                   std::to_string(::getpid()) + "-" + std::to_string(attempt));
}

// Creates a fresh named temporary file beside target.
int create_named_temp(const std::filesystem::path& target, std::filesystem::path& temp) {
    for (unsigned attempt = 0;; ++attempt) {
        temp = temp_name(target, attempt);
        const int fd = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST || attempt > 1000) throw_errno<file_write_error>("cannot create the temporary file " + quoted(temp), errno);
    }
}

}  // namespace

void close_file_handle(intptr_t handle) {
    if (handle >= 0) ::close(static_cast<int>(handle));
}

size_t read_file_at(intptr_t handle, uint64_t pos, std::byte* dst, size_t n, size_t io_chunk, const std::string& what) {
    return read_fully(static_cast<int>(handle), pos, dst, n, io_chunk, what);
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

kernel_copy_result kernel_copy_at(intptr_t in, uint64_t from, intptr_t out, uint64_t to, uint64_t n, size_t io_chunk,
                                  const std::string& what) {
    kernel_copy_result r;
#if defined(__linux__)
    // copy_file_range shares the extents instead of copying (a reflink)
    // where the file system can and the positions allow it, and copies
    // inside the kernel elsewhere; no byte passes through this process.
    auto off_in = static_cast<off_t>(from);
    auto off_out = static_cast<off_t>(to);
    while (r.copied < n) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - r.copied, io_chunk));
        const ssize_t got = ::copy_file_range(static_cast<int>(in), &off_in, static_cast<int>(out), &off_out, want, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Kernels, file systems and pairs of files that cannot do it.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ENOTSUP) {
                r.unsupported = true;
                return r;
            }
            throw_errno<file_write_error>("cannot write " + what, errno);
        }
        if (got == 0) break;  // the input ended
        r.copied += static_cast<uint64_t>(got);
    }
#else
    (void)in, (void)from, (void)out, (void)to, (void)n, (void)io_chunk, (void)what;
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
// ext4), so the view is gone before the next group: memory holds the pages
// of a few ranges only.
bool read_range_group(int fd, std::span<const byte_range> ranges, std::byte* dst) {
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    uint64_t lo = UINT64_MAX, hi = 0;
    for (const byte_range& r : ranges) {
        lo = std::min(lo, r.pos / page * page);
        hi = std::max(hi, r.pos + r.n);
    }
    if (hi <= lo || hi - lo > SIZE_MAX) return false;
    const size_t length = static_cast<size_t>(hi - lo);
    void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(lo));
    if (view == MAP_FAILED) return false;
    ::madvise(view, length, MADV_RANDOM);
    constexpr size_t most = 64;
    if (ranges.size() > most) return false;
    iovec local[most], remote[most];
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
    constexpr size_t per_group = 16;
    for (size_t k = 0; k < ranges.size(); k += per_group) {
        const std::span<const byte_range> group = ranges.subspan(k, std::min(per_group, ranges.size() - k));
        if (!read_range_group(static_cast<int>(handle), group, dst)) return false;
        for (const byte_range& r : group) dst += r.n;
    }
    return true;
#else
    (void)handle, (void)ranges, (void)dst;
    return false;
#endif
}

input_file open_input_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
    // below as no regular file. Reads of regular files are not affected.
    const int fd = open_fd(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) throw_errno("cannot open " + quoted(path), errno);
    input_file f;
    f.handle = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno("cannot read the size of " + quoted(path), errno);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(quoted(path) + " is not a regular file");
    f.size = static_cast<uint64_t>(st.st_size);
    return f;
}

output_file create_output_file(const std::filesystem::path& target, bool unnamed) {
    output_file out;
    out.target = target;
#if defined(__linux__) && defined(O_TMPFILE)
    // A file with no name: when the run is killed, the kernel removes it
    // with the process, and nothing is left behind. It gets a name only
    // when it is complete, through /proc/self/fd (or, for a process allowed
    // to, through its descriptor). File systems without such files, and
    // processes that could not name one, fall back to a name from the start.
    const bool can_name_later = ::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0;
    const int fd = unnamed && can_name_later ? open_fd(folder_of(target), O_TMPFILE | O_WRONLY, 0600) : -1;
    if (fd >= 0) {
        out.handle = fd;
        return out;
    }
#else
    (void)unnamed;
#endif
    out.handle = create_named_temp(target, out.temp);
    set_pending_temp(out.temp);
    return out;
}

void discard_output_file(output_file& out) noexcept {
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
void link_unnamed(output_file& out) {
    const std::string proc_name = "/proc/self/fd/" + std::to_string(out.handle);
    for (unsigned attempt = 0;; ++attempt) {
        const std::filesystem::path temp = temp_name(out.target, attempt);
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
            throw_errno<file_write_error>("cannot give the new " + quoted(out.target) + " its temporary name " + quoted(temp), errno);
    }
}

}  // namespace

void commit_output_file(output_file& out, const std::filesystem::path& like) {
    if (out.memory != nullptr) return;
    try {
        const std::string what = "the new " + quoted(out.target);
        struct stat st {};
        if (::stat(like.c_str(), &st) != 0) {
            // Nothing to take them from: the permissions any new file gets.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            if (::fchmod(static_cast<int>(out.handle), 0666 & ~mask) != 0)
                throw_errno<file_write_error>("cannot set the permissions of " + what, errno);
        } else {
            if (::fchmod(static_cast<int>(out.handle), st.st_mode & 07777) != 0)
                throw_errno<file_write_error>("cannot set the permissions of " + what, errno);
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
        if (::rename(out.temp.c_str(), out.target.c_str()) != 0)
            throw_errno<file_write_error>("cannot rename " + quoted(out.temp) + " to " + quoted(out.target), errno);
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

rename_outcome rename_by_link(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return rename_outcome::target_exists;
        if (errno == ENOENT) return rename_outcome::source_missing;
        throw_errno(cannot_rename(from, to) +
                        ": the file system offers neither a rename that keeps what is at the new name nor a hard link "
                        "for it",
                    errno);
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

std::string case_key(std::string_view name) {
    std::string key(name);
    for (char& ch : key)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return key;
}

bool error_stream_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

}  // namespace vfs
