// The POSIX side of the output file's writes and of the copies into it:
// positioned writes, and the kernel's copy between two open files.
#include "file_io_platform.h"
#include "file_io_posix.h"
#include "output_file.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

namespace vfs {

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

bool kernel_copy_moves_bytes(const input_file& in, const output_file& out) {
    if (!copies_by_kernel(in, out)) return false;
    const file_layer::open_output& to = *file_layer::open_file(out);
    using kind = output_options::kernel_copy_kind;
    if (to.options.kernel_copy_does != kind::as_file_system) return to.options.kernel_copy_does == kind::moves_bytes;
#if defined(__linux__)
    // The magic numbers of ext2/3/4 and tmpfs (linux/magic.h).
    constexpr long ext_magic = 0xEF53, tmpfs_magic = 0x01021994;
    for (const intptr_t handle : {file_layer::open_file(in)->handle, to.handle}) {
        struct statfs fs {};
        if (::fstatfs(static_cast<int>(handle), &fs) != 0) return false;
        if (fs.f_type != ext_magic && fs.f_type != tmpfs_magic) return false;
    }
    return true;
#else
    return false;
#endif
}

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

}  // namespace vfs
