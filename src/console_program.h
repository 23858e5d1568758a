// The start and end of a console program, the same for every program of
// this project: the command line of one argument, and on Windows the
// arguments as UTF-8, UTF-8 console output, and the pause before a window
// that the program opened by itself closes. The platform's parts are in
// console_program_posix.cpp and console_program_windows.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <iostream>
#include <optional>
#include <streambuf>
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

// A stream's text held and passed on in blocks of whole lines: a large mod
// prints a hundred thousand "Replacing" lines, and a Windows console takes
// each write as slowly as a whole screen. What is written is held until
// `block` bytes are; then everything up to the last line end goes to the
// sink in one call (a line longer than a block goes on its own, whole). A
// flush passes on all that is held, but for the bytes of a character that
// is not complete yet; destroying the buffer, those too. A sink that fails
// (returns false) makes the stream's write or flush fail.
class line_block_buffer : public std::streambuf {
public:
    using sink_type = std::function<bool(std::string_view)>;
    explicit line_block_buffer(sink_type sink, size_t block = size_t(64) << 10);
    ~line_block_buffer() override;
    line_block_buffer(const line_block_buffer&) = delete;
    line_block_buffer& operator=(const line_block_buffer&) = delete;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    bool pass_on_lines();
    bool pass_on(size_t n);
    sink_type sink_;
    size_t block_;
    std::string held_;
};

// How many bytes at the start of text end with a whole UTF-8 character:
// all of them, but for the first bytes of a character that the text cuts
// (at most three). Bytes that are no UTF-8 count as whole.
size_t whole_utf8_length(std::string_view text);

// UTF-8 text as the UTF-16 of one write to a Windows console (WriteConsoleW):
// every character as it is, each byte that is no UTF-8 as U+FFFD.
std::u16string console_utf16(std::string_view utf8);

// Runs body(argc, argv) and returns its exit status. On other hosts the
// arguments are passed on as they are (names there are bytes, by custom
// UTF-8), and exceeding the file-size limit is an error, not a signal. On Windows argv is rebuilt as UTF-8 from the wide command line;
// the console is set to show UTF-8 for the run; and when the console window
// belongs to the program alone (a double-click in the file manager) and
// standard output is that window, "Press Enter to close." is shown after
// the last line and one line of input (or its end) awaited. Standard output
// on a Windows console goes out in blocks of lines, one WriteConsoleW each
// (line_block_buffer); elsewhere standard output is written in blocks of
// 64 KiB, to a terminal too.
int run_console_program(int argc, char** argv, int (*body)(int, char**));

}  // namespace vfs
