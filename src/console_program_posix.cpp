#include "console_program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace vfs {

bool error_stream_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

namespace {

// Opens /dev/null on each of descriptors 0, 1 and 2 that the caller left
// closed (a launcher or a script that ran the program with ">&-"). Files
// get the lowest free number: without this, the new archive could become
// descriptor 1, and every line printed to standard output would be written
// into its data. Returns the error number when that cannot be done.
int open_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The descriptors below fd are open, so open() gives fd itself.
        const int got = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
        if (got == fd) continue;
        const int err = got < 0 ? errno : EBADF;
        if (got >= 0) ::close(got);
        return err;
    }
    return 0;
}

}  // namespace

int run_console_program(int argc, char** argv, int (*body)(int, char**)) {
    if (const int err = open_closed_standard_streams(); err != 0) {
        // Nothing was opened yet, so nothing can be written into a file by
        // mistake; the line goes to the error stream if that one is open.
        const std::string program = argc > 0 && argv[0] != nullptr ? std::string(argv[0]) : "program";
        const std::string line = program.substr(program.find_last_of('/') + 1) +
                                 ": a standard stream is closed and \"/dev/null\" cannot be opened in its place (" +
                                 std::strerror(err) + "); nothing was done\n";
        if (::fcntl(STDERR_FILENO, F_GETFD) != -1) (void)!::write(STDERR_FILENO, line.data(), line.size());
        return 1;
    }
    // A write beyond the file-size limit (ulimit -f) then fails with EFBIG,
    // which the writer reports and cleans up after, instead of killing the
    // program with its temporary file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    // Standard output in blocks of 64 KiB, on a terminal too, rather than
    // the C library's 4 KiB (a line each on a terminal): a large mod prints
    // a hundred thousand "Replacing" lines. The programs flush it wherever
    // the error stream, or the progress line, is written next, so that
    // what they print stands where it is printed. The buffer is the C
    // library's until the process ends (its last flush comes after main
    // returns); without one of its own it takes no size.
    static char out_buffer[size_t(64) << 10];
    (void)std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    return body(argc, argv);
}

}  // namespace vfs
