#include "console_program.h"

#include <csignal>

#include <unistd.h>

namespace vfs {

bool error_stream_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

int run_console_program(int argc, char** argv, int (*body)(int, char**)) {
    // A write beyond the file-size limit (ulimit -f) then fails with EFBIG,
    // which the writer reports and cleans up after, instead of killing the
    // program with its temporary file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    return body(argc, argv);
}

}  // namespace vfs
