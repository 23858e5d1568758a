#include "console_program.h"

#include <io.h>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

namespace vfs {

bool error_stream_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

namespace {

std::string utf8_from_wide(const wchar_t* wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) throw std::runtime_error("cannot convert the command line to UTF-8");
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();  // the terminating NUL
    return out;
}

// The command line as UTF-8 text. The C runtime's narrow argv is in the
// user's "ANSI" code page, which loses every letter that page lacks; the
// wide command line has them all.
std::vector<std::string> utf8_arguments() {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide == nullptr) throw std::runtime_error("cannot read the command line");
    std::vector<std::string> args;
    try {
        for (int k = 0; k < n; ++k) args.push_back(utf8_from_wide(wide[k]));
    } catch (...) {
        LocalFree(wide);
        throw;
    }
    LocalFree(wide);
    return args;
}

// Whether the program was started by a double-click, so that a person can
// read its last lines and answer the pause: the console was opened for this
// process alone (a shell, or the script that started the program, would be
// attached to it as well), it has a window that is shown, and standard
// output is that window, not a file or a pipe. A program started with
// CREATE_NO_WINDOW has a console of its own but no window; one started
// hidden (SW_HIDE) has a window nobody sees; one started with
// DETACHED_PROCESS has no console: a pause there would wait forever. With
// redirected handles Wine reports no process at all, which counts as not a
// console of its own.
bool console_is_own_window() {
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1) return false;
    const HWND window = GetConsoleWindow();
    if (window == nullptr || IsWindowVisible(window) == 0) return false;
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Takes every character and drops it; reads give the end of the input.
class discarding_buffer : public std::streambuf {
protected:
    int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

bool has_handle(FILE* stream) {
    const int fd = _fileno(stream);
    const intptr_t handle = fd >= 0 ? _get_osfhandle(fd) : -1;
    return handle != -1 && handle != -2;
}

// Puts the C runtime's standard streams that have no handle (a parent that
// started the program without them) on NUL, so that printing to them never
// meets another file, and the run's lines are simply dropped there. A
// program started with DETACHED_PROCESS and no handles has streams without
// any descriptor, which the runtime cannot reopen (freopen fails, or
// reports success and leaves the stream as it was); every write to them
// would fail, and the run would end as if its output had been lost. The
// C++ streams on such a stream drop what is written to them instead: the
// starter asked for no output, as with NUL.
void open_closed_standard_streams() {
    static discarding_buffer nowhere;
    const struct {
        FILE* stream;
        const char* mode;
        std::ios* cpp;
    } streams[] = {{stdin, "r", &std::cin}, {stdout, "w", &std::cout}, {stderr, "w", &std::cerr}};
    for (const auto& s : streams) {
        if (has_handle(s.stream)) continue;
        FILE* reopened = nullptr;
        (void)freopen_s(&reopened, "NUL", s.mode, s.stream);
        if (reopened == nullptr || !has_handle(s.stream)) s.cpp->rdbuf(&nowhere);
    }
}

// A block of a console's text in one WriteConsoleW: at most a block of
// UTF-8 bytes, so never more UTF-16 units than the 16,384 that every
// console takes in one call (older ones fail longer writes). The text is
// given as UTF-16, so it reads the same whatever the console's code page.
constexpr size_t console_block = size_t(16) << 10;

bool write_to_console(HANDLE console, std::string_view utf8) {
    const std::u16string wide = console_utf16(utf8);
    for (size_t at = 0; at < wide.size();) {
        const DWORD n = static_cast<DWORD>(std::min(wide.size() - at, console_block));
        DWORD written = 0;
        if (WriteConsoleW(console, reinterpret_cast<const wchar_t*>(wide.data() + at), n, &written, nullptr) == 0 ||
            written == 0)
            return false;
        at += written;
    }
    return true;
}

// Whether handle is a console (not a file, a pipe or NUL).
bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

int run_console_program(int /*argc*/, char** /*argv*/, int (*body)(int, char**)) {
    open_closed_standard_streams();
    // Standard output on a console: in blocks of lines, one write each. The
    // C runtime writes each piece that a stream is given at once to a
    // console, a hundred thousand "Replacing" lines in several hundred
    // thousand writes.
    const HANDLE out_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    std::optional<line_block_buffer> console_out;
    // std::cout gets its own buffer back on every way out of here, early
    // returns and exceptions too: at exit the runtime flushes std::cout,
    // and a buffer that is gone by then would be written through.
    struct runtime_buffer_back {
        std::streambuf* runtime_out = nullptr;
        runtime_buffer_back() = default;
        runtime_buffer_back(const runtime_buffer_back&) = delete;
        runtime_buffer_back& operator=(const runtime_buffer_back&) = delete;
        ~runtime_buffer_back() { put_back(); }
        void put_back() {
            if (runtime_out == nullptr) return;
            std::cout.flush();
            std::cout.rdbuf(std::exchange(runtime_out, nullptr));
        }
    } cout_buffer;
    if (is_console(out_handle)) {
        std::cout.flush();
        console_out.emplace([out_handle](std::string_view text) { return write_to_console(out_handle, text); },
                            console_block);
        cout_buffer.runtime_out = std::cout.rdbuf(&*console_out);
    }
    std::vector<std::string> args;
    try {
        args = utf8_arguments();
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Names are UTF-8 inside the program and go out as they are; the
    // console is told to show them as UTF-8, and gets its old setting back
    // at the end since it may belong to a shell that goes on.
    const UINT old_code_page = GetConsoleOutputCP();
    if (old_code_page != 0) SetConsoleOutputCP(CP_UTF8);

    const int status = body(static_cast<int>(args.size()), argv.data());

    // Started from the file manager, the window would close with the last
    // line still unread.
    if (console_is_own_window()) {
        std::cout << "Press Enter to close." << std::flush;
        std::string line;
        std::getline(std::cin, line);
    }
    cout_buffer.put_back();
    if (old_code_page != 0) SetConsoleOutputCP(old_code_page);
    return status;
}

}  // namespace vfs
