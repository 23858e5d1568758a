// Holds a file open as a game holds its archive: for reading, shared for
// reading only, so that no other program may rename, replace or write it
// meanwhile. The tests of what the tool does then start it (Windows only).
//
//   hold_file <file> <milliseconds> [alone|delete]
//
// With "alone" it shares the file with nobody, as a program that keeps
// others from reading it; with "delete" it shares deleting it alone.
// Prints "holding" on standard output as soon as the file is open, holds it
// for the time given (or until it is ended) and exits with status 0. When
// the file cannot be opened, it prints why and exits with status 1.
#include "windows_programs.h"

#include <shellapi.h>

#include <cwchar>
#include <string>

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || (argc != 3 && argc != 4)) {
        print_to_output("usage: hold_file <file> <milliseconds> [alone|delete]\n");
        return 2;
    }
    const DWORD milliseconds = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    const std::wstring mode = argc == 4 ? argv[3] : L"";
    const DWORD share = mode == L"alone" ? 0 : mode == L"delete" ? FILE_SHARE_DELETE : FILE_SHARE_READ;
    const HANDLE h = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        print_to_output("cannot open the file: error " + std::to_string(GetLastError()) + "\n");
        return 1;
    }
    print_to_output("holding\n");
    Sleep(milliseconds);
    CloseHandle(h);
    return 0;
}
