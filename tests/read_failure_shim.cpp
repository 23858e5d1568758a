// Loaded into the tool with LD_PRELOAD by the tests: makes one read of the
// archive "data.vfs" fail with EIO, as a failing disk would, and counts
// every read of it. VFS_FAIL_READ=n fails the n-th read (0 or unset: none);
// at exit the count is written to the file VFS_READ_COUNT names. Opens,
// positioned and plain reads, and vector reads are followed; a descriptor
// counts from its open of a path whose last component is "data.vfs" to its
// close.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int most_descriptors = 4096;
bool followed[most_descriptors];
long reads = 0;

long fail_at() {
    static const long n = [] {
        const char* v = std::getenv("VFS_FAIL_READ");
        return v ? std::atol(v) : 0L;
    }();
    return n;
}

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void note_open(int fd, const char* path) {
    if (fd < 0 || fd >= most_descriptors) return;
    const char* slash = std::strrchr(path, '/');
    followed[fd] = std::strcmp(slash ? slash + 1 : path, "data.vfs") == 0;
}

// Whether this read of fd is the one to fail.
bool fails(int fd) {
    if (fd < 0 || fd >= most_descriptors || !followed[fd]) return false;
    ++reads;
    if (reads != fail_at()) return false;
    errno = EIO;
    return true;
}

struct count_at_exit {
    ~count_at_exit() {
        if (const char* file = std::getenv("VFS_READ_COUNT"))
            if (FILE* f = std::fopen(file, "w")) {
                std::fprintf(f, "%ld\n", reads);
                std::fclose(f);
            }
    }
} counter;

mode_t mode_of(int flags, va_list args) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0; }

}  // namespace

extern "C" {

#define FOLLOW_OPEN(name)                                                              \
    int name(const char* path, int flags, ...) {                                       \
        va_list args;                                                                  \
        va_start(args, flags);                                                         \
        const mode_t mode = mode_of(flags, args);                                      \
        va_end(args);                                                                  \
        const int fd = real<int (*)(const char*, int, ...)>(#name)(path, flags, mode); \
        note_open(fd, path);                                                           \
        return fd;                                                                     \
    }
#define FOLLOW_OPENAT(name)                                                                      \
    int name(int dir, const char* path, int flags, ...) {                                        \
        va_list args;                                                                            \
        va_start(args, flags);                                                                   \
        const mode_t mode = mode_of(flags, args);                                                \
        va_end(args);                                                                            \
        const int fd = real<int (*)(int, const char*, int, ...)>(#name)(dir, path, flags, mode); \
        note_open(fd, path);                                                                     \
        return fd;                                                                               \
    }
FOLLOW_OPEN(open)
FOLLOW_OPEN(open64)
FOLLOW_OPENAT(openat)
FOLLOW_OPENAT(openat64)

int close(int fd) {
    if (fd >= 0 && fd < most_descriptors) followed[fd] = false;
    return real<int (*)(int)>("close")(fd);
}

ssize_t read(int fd, void* buf, size_t n) {
    return fails(fd) ? -1 : real<ssize_t (*)(int, void*, size_t)>("read")(fd, buf, n);
}
ssize_t pread(int fd, void* buf, size_t n, off_t pos) {
    return fails(fd) ? -1 : real<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buf, n, pos);
}
ssize_t pread64(int fd, void* buf, size_t n, off_t pos) {
    return fails(fd) ? -1 : real<ssize_t (*)(int, void*, size_t, off_t)>("pread64")(fd, buf, n, pos);
}
ssize_t preadv(int fd, const iovec* iov, int count, off_t pos) {
    return fails(fd) ? -1 : real<ssize_t (*)(int, const iovec*, int, off_t)>("preadv")(fd, iov, count, pos);
}
ssize_t preadv2(int fd, const iovec* iov, int count, off_t pos, int flags) {
    return fails(fd) ? -1
                     : real<ssize_t (*)(int, const iovec*, int, off_t, int)>("preadv2")(fd, iov, count, pos, flags);
}
}
