// Starts a program as a mod manager, a scheduled task or a script may start
// one, and waits a while for it to end by itself (Windows only):
//
//   start_program <hidden|detached> <milliseconds> <program> [<argument>...]
//
// hidden: a console of its own that has no window (CREATE_NO_WINDOW);
// detached: no console at all (DETACHED_PROCESS). Either way the program's
// standard handles are not given: it gets what the system gives a program
// started so. Prints "ended <status>" when the program ended within the
// time given, otherwise "still running" (and ends it), and exits with 0;
// with 2 after a usage error and 1 when the program cannot be started.
#include "windows_programs.h"

#include <shellapi.h>

#include <cwchar>
#include <string>

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::wstring how = argc > 1 ? argv[1] : L"";
    if (argv == nullptr || argc < 4 || (how != L"hidden" && how != L"detached")) {
        print_to_output("usage: start_program <hidden|detached> <milliseconds> <program> [<argument>...]\n");
        return 2;
    }
    const DWORD milliseconds = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    std::wstring command_line = quote_argument(argv[3]);
    for (int k = 4; k < argc; ++k) command_line += L" " + quote_argument(argv[k]);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const DWORD flags = how == L"hidden" ? CREATE_NO_WINDOW : DETACHED_PROCESS;
    if (!CreateProcessW(argv[3], command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                        &process)) {
        print_to_output("cannot start the program: error " + std::to_string(GetLastError()) + "\n");
        return 1;
    }
    CloseHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, milliseconds) == WAIT_OBJECT_0) {
        DWORD status = 0;
        GetExitCodeProcess(process.hProcess, &status);
        print_to_output("ended " + std::to_string(status) + "\n");
    } else {
        print_to_output("still running\n");
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    CloseHandle(process.hProcess);
    return 0;
}
