// What the Windows test programs and the suite's starts of programs share
// (Windows only, header only: each helper program is one file).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

// Writes text to standard output as it is, without the C runtime.
inline void print_to_output(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// One argument of a command line as CommandLineToArgvW and the C runtime
// split it again: in quotes, with quotes escaped and the backslashes
// before a quote (or before the closing quote) doubled.
inline std::wstring quote_argument(const std::wstring& arg) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t ch : arg) {
        if (ch == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(ch == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += ch;
    }
    out.append(2 * backslashes, L'\\');
    return out + L'"';
}
