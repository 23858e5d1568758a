#include "file_io.h"
#include "file_io_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vfs {

namespace {

[[noreturn]] void throw_errno(const std::string& what, int err) {
    throw std::runtime_error(what + ": " + std::generic_category().message(err));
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
            throw_errno("cannot read " + what, errno);
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void write_fully(int fd, const std::byte* src, size_t n, size_t io_chunk, const std::string& what,
                 const write_progress& on_written = {}) {
    if (on_written) io_chunk = std::min(io_chunk, progress_piece_size);
    size_t done = 0;
    while (done < n) {
        const size_t want = std::min(n - done, io_chunk);
        const ssize_t put = ::write(fd, src + done, want);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write " + what, errno);
        }
        done += static_cast<size_t>(put);
        if (on_written) on_written(done);
    }
}

}  // namespace

void close_file_handle(intptr_t handle) {
    if (handle >= 0) ::close(static_cast<int>(handle));
}

size_t read_file_at(intptr_t handle, uint64_t pos, std::byte* dst, size_t n, size_t io_chunk, const std::string& what) {
    return read_fully(static_cast<int>(handle), pos, dst, n, io_chunk, what);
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

void write_file_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes, size_t io_chunk,
                           const write_progress& on_written) {
    const std::filesystem::path dir = path.parent_path();
    const std::string base = std::string(".") + path.filename().string() + std::string(temp_file_marker) + "-";
    std::filesystem::path temp;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0; ++attempt) {
        temp = dir / (base + std::to_string(::getpid()) + "-" + std::to_string(attempt));
        fd = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0 && (errno != EEXIST || attempt > 1000))
            throw_errno("cannot create the temporary file " + quoted(temp), errno);
    }
    try {
        write_fully(fd, bytes.data(), bytes.size(), io_chunk, quoted(temp), on_written);
        // No fsync: the rename makes the new archive appear whole to every
        // reader, also when the tool is killed. A power cut could still
        // leave it unwritten, but the backup is never touched and the next
        // run rebuilds the archive from it; flushing every image to disk
        // would more than double the time of a rebuild.
        const int rc = ::close(fd);
        fd = -1;
        if (rc != 0) throw_errno("cannot write " + quoted(temp), errno);
        if (::rename(temp.c_str(), path.c_str()) != 0)
            throw_errno("cannot rename " + quoted(temp) + " to " + quoted(path), errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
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

}  // namespace vfs
