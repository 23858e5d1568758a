// The start and end of a console program, the same for every program of
// this project: the command line of one argument, and on Windows the
// arguments as UTF-8, UTF-8 console output, and the pause before a window
// that the program opened by itself closes. The platform's parts are in
// console_program_posix.cpp and console_program_windows.cpp.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace vfs {

// Where a program prints: standard output and the error stream, or (tests)
// streams of their own. draw_progress: err is the process's own error
// stream, where a progress line is drawn when it is a terminal; streams of
// a caller's own never get one.
struct console_streams {
    std::ostream* out = &std::cout;
    std::ostream* err = &std::cerr;
    bool draw_progress = true;
};

// Whether the process's error stream is a terminal (where a progress line
// may be drawn).
bool error_stream_is_terminal();

// A command line of one positional argument, the help option (-h, --help)
// and --version.
struct one_argument_command {
    std::string_view program;
    std::string_view description;  // before the usage line
    std::string_view argument_name;
    std::string_view argument_help;
    // The program also runs without any argument (and then does not parse
    // a command line): the usage line shows the argument as optional. A
    // command line that is parsed needs it all the same.
    bool may_be_left_out = false;
    std::string_view footer = {};  // after the list of options
    // The one line, after "<program>: ", that stands for the usage error
    // when more than one name is given and nothing else is wrong (several
    // files dropped onto the program at once); "{}" is replaced by the
    // number of names. Empty: the names after the first are named as
    // arguments that were not expected.
    std::string_view several_names = {};
};

// Parses argv into argument. Returns the exit status when the run ends
// here: 0 after the help text or the version ("<program> <version>", one
// line) on standard output, 2 after a usage error
// (the usage line and the error on the error stream, or only the line of
// several_names), also when no argument is given.
std::optional<int> parse_one_argument(const one_argument_command& command, int argc, char** argv, std::string& argument,
                                      std::ostream& out = std::cout, std::ostream& err = std::cerr);


// The end of a program's run: flushes out and tests that everything written
// there reached its place (a full disk, a device that takes nothing, a
// closed file fail). When it did not, and the run had not failed already,
// says so in one line on err and returns 1; otherwise returns status.
int finish_output(std::string_view program, int status, std::ostream& out, std::ostream& err);

// The words for the failure being handled, the same in both programs: the
// exception's message, or for a lack of memory the one wording of it. Call
// only inside a catch block.
std::string current_failure_words();

// The one line that ends a failed run on err: "<program>: <subject>: <what>",
// printable.
void print_failure(std::ostream& err, std::string_view program, std::string_view subject, std::string_view what);

// Runs body(argc, argv) and returns its exit status. On other hosts the
// arguments are passed on as they are (names there are bytes, by custom
// UTF-8), and exceeding the file-size limit is an error, not a signal. On Windows argv is rebuilt as UTF-8 from the wide command line;
// the console is set to show UTF-8 for the run; and when the console window
// belongs to the program alone (a double-click in the file manager) and
// standard output is that window, "Press Enter to close." is shown after
// the last line and one line of input (or its end) awaited.
int run_console_program(int argc, char** argv, int (*body)(int, char**));

}  // namespace vfs
