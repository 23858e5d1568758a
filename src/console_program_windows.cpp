#include "console_program.h"

#include <io.h>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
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

// Whether the program was started by a double-click: the console window
// was opened for this process alone (a shell, or the script that started
// the program, would be attached to it as well) and standard output is
// that window, not a file or a pipe. With redirected handles Wine reports
// no process at all, which counts as not a console of its own.
bool console_is_own_window() {
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1) return false;
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Puts the C runtime's standard streams that have no handle (a parent that
// started the program without them) on NUL, so that printing to them never
// meets another file, and the run's lines are simply dropped there.
void open_closed_standard_streams() {
    const struct {
        FILE* stream;
        const char* mode;
    } streams[] = {{stdin, "r"}, {stdout, "w"}, {stderr, "w"}};
    for (const auto& s : streams) {
        const int fd = _fileno(s.stream);
        const intptr_t handle = fd >= 0 ? _get_osfhandle(fd) : -1;
        if (handle != -1 && handle != -2) continue;
        FILE* reopened = nullptr;
        (void)freopen_s(&reopened, "NUL", s.mode, s.stream);
    }
}

}  // namespace

int run_console_program(int /*argc*/, char** /*argv*/, int (*body)(int, char**)) {
    open_closed_standard_streams();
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
    if (old_code_page != 0) SetConsoleOutputCP(old_code_page);
    return status;
}

}  // namespace vfs
