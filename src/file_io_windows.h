// What the Windows side's files (file_io_windows*.cpp) share. Not for use
// outside the file layer.
#pragma once

#include <stdexcept>
#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace vfs {

// The text of a Windows error code.
std::string error_text(DWORD err);

template <class error = std::runtime_error>
[[noreturn]] void throw_last_error(const std::string& what) {
    const DWORD err = GetLastError();
    throw error(what + ": " + error_text(err));
}

// Opens shared in every way, so that the open stands in nobody's way.
inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The identity of the file open as h (see file_identity); false when the
// system cannot tell.
bool identity_of_handle(HANDLE h, file_identity& id);

}  // namespace vfs
