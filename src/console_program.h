// The start and end of a console program, the same for every program of
// this project: on Windows the arguments as UTF-8, UTF-8 console output, and
// the pause before a window that the program opened by itself closes.
#pragma once

namespace vfs {

// Runs body(argc, argv) and returns its exit status. On other hosts the
// arguments are passed on as they are (names there are bytes, by custom
// UTF-8), and exceeding the file-size limit is an error, not a signal. On Windows argv is rebuilt as UTF-8 from the wide command line;
// the console is set to show UTF-8 for the run; and when the console window
// belongs to the program alone (a double-click in the file manager) and
// standard output is that window, "Press Enter to close." is shown after
// the last line and one line of input (or its end) awaited.
int run_console_program(int argc, char** argv, int (*body)(int, char**));

}  // namespace vfs
