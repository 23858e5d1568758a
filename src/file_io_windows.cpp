// The Windows side of file_io.h. Every name goes to the system as a wide
// (UTF-16) string, so names with any letters reach the file system as they
// are; the narrow "ANSI" functions would pass them through the user's code
// page and lose what it cannot show.
#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "file_io_platform.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <io.h>
#include <cstdio>

namespace vfs {

namespace {

// The text of a Windows error code. Codes with a portable meaning ("file
// not found", "access denied") read as on every other host; the rest keep
// the system's own wording.
std::string error_text(DWORD err) {
    const std::error_condition cond = std::system_category().default_error_condition(static_cast<int>(err));
    if (cond.category() == std::generic_category()) return cond.message();
    return std::system_category().message(static_cast<int>(err));
}

template <class error = std::runtime_error>
[[noreturn]] void throw_last_error(const std::string& what) {
    const DWORD err = GetLastError();
    throw error(what + ": " + error_text(err));
}

// Largest single ReadFile/WriteFile: the byte count is a DWORD.
size_t call_size(size_t remaining, size_t io_chunk) {
    return std::min({remaining, io_chunk, size_t(1) << 30});
}

// Reads until dst is full or the file ends; returns the number of bytes read.
// The offset goes with each call (OVERLAPPED on a synchronous handle), so
// no shared file position is involved.
size_t read_fully(HANDLE h, uint64_t pos, std::byte* dst, size_t n, size_t io_chunk, const std::string& what) {
    size_t done = 0;
    while (done < n) {
        const DWORD want = static_cast<DWORD>(call_size(n - done, io_chunk));
        OVERLAPPED at{};
        const uint64_t offset = pos + done;
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(h, dst + done, want, &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            throw_last_error<file_read_error>("cannot read " + what);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

OVERLAPPED at_position(uint64_t pos) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    return at;
}

// The name of a temporary file that an interrupted run must remove; the
// console's control handler runs on a thread of its own and can reach
// nothing else. The one piece of global state of the Windows side.
wchar_t pending_temp_name[32768];
volatile LONG pending_temp_set = 0;

// Ctrl-C, Ctrl-Break, closing the console window, logoff and shutdown all
// end the process; the temporary file goes first. The file is open with
// delete sharing, so it is deleted as soon as the process closes it.
BOOL WINAPI remove_pending_temp(DWORD /*event*/) {
    if (InterlockedCompareExchange(&pending_temp_set, 0, 0) != 0) DeleteFileW(pending_temp_name);
    return FALSE;  // go on to the default handler, which ends the process
}

void set_pending_temp(const std::filesystem::path& temp) {
    static const bool handler_set = SetConsoleCtrlHandler(remove_pending_temp, TRUE) != 0;
    (void)handler_set;
    InterlockedExchange(&pending_temp_set, 0);
    const std::wstring& name = temp.native();
    if (name.empty() || name.size() >= std::size(pending_temp_name)) return;
    std::copy(name.c_str(), name.c_str() + name.size() + 1, pending_temp_name);
    InterlockedExchange(&pending_temp_set, 1);
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

void close_file_handle(intptr_t handle) {
    if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

size_t read_file_at(intptr_t handle, uint64_t pos, std::byte* dst, size_t n, size_t io_chunk, const std::string& what) {
    return read_fully(reinterpret_cast<HANDLE>(handle), pos, dst, n, io_chunk, what);
}

void write_file_at(intptr_t handle, uint64_t pos, const std::byte* src, size_t n, size_t io_chunk,
                   const std::string& what) {
    size_t done = 0;
    while (done < n) {
        const DWORD want = static_cast<DWORD>(call_size(n - done, io_chunk));
        OVERLAPPED at = at_position(pos + done);
        DWORD put = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle), src + done, want, &put, &at))
            throw_last_error<file_write_error>("cannot write " + what);
        done += put;
    }
}

// Ranges are read one by one (file_io.cpp): reads of one file through
// overlapped structures would gain little for the bytes between pieces,
// which the writer reads through its buffer here anyway.
bool read_ranges_at(intptr_t, std::span<const byte_range>, std::byte*) { return false; }

// Windows copies through the caller's buffer: its own file copy works on
// whole files only.
kernel_copy_result kernel_copy_at(intptr_t, uint64_t, intptr_t, uint64_t, uint64_t, size_t, const std::string&) {
    return {0, true};
}

input_file open_input_file(const std::filesystem::path& path) {
    // Folders open too (backup semantics), so that a folder is reported as
    // "not a regular file", as on other hosts, not as "access denied".
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last_error("cannot open " + quoted(path));
    input_file f;
    f.handle = reinterpret_cast<intptr_t>(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw std::runtime_error(quoted(path) + " is not a regular file");
    f.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return f;
}

output_file create_output_file(const std::filesystem::path& target, bool unnamed) {
    (void)unnamed;  // Windows has no file without a name
    output_file out;
    out.target = target;
    // A short name of its own beside the archive: it fits wherever the
    // archive's name fits, and the leading dot keeps it out of batch lists.
    const std::wstring base = L"." + std::filesystem::path(temp_file_marker.substr(1)).wstring() + L"-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-";
    for (unsigned attempt = 0;; ++attempt) {
        const std::filesystem::path temp = target.parent_path() / (base + std::to_wstring(attempt));
        const HANDLE h =
            CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            out.handle = reinterpret_cast<intptr_t>(h);
            out.temp = temp;
            set_pending_temp(temp);
            return out;
        }
        if (GetLastError() != ERROR_FILE_EXISTS || attempt > 1000)
            throw_last_error<file_write_error>("cannot create the temporary file " + quoted(temp));
    }
}

void discard_output_file(output_file& out) noexcept {
    if (out.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(out.handle));
    out.handle = -1;
    if (!out.temp.empty()) {
        DeleteFileW(out.temp.c_str());
        set_pending_temp({});
        out.temp.clear();
    }
}

void commit_output_file(output_file& out, const std::filesystem::path& /*like*/) {
    if (out.memory != nullptr) return;
    try {
        // Not flushed to disk first, as on POSIX: the backup is never
        // touched, so the next run can always rebuild the archive. The new
        // file takes the access rights of its folder, as any new file does.
        const BOOL closed = CloseHandle(reinterpret_cast<HANDLE>(out.handle));
        out.handle = -1;
        if (!closed) throw_last_error<file_write_error>("cannot write " + quoted(out.temp));
        // Replaces the old archive in one step: a reader sees either the old
        // file or the new one, never a part of either.
        if (!MoveFileExW(out.temp.c_str(), out.target.c_str(), MOVEFILE_REPLACE_EXISTING))
            throw_last_error<file_write_error>("cannot rename " + quoted(out.temp) + " to " + quoted(out.target));
        set_pending_temp({});
        out.temp.clear();
    } catch (...) {
        discard_output_file(out);
        throw;
    }
}

bool path_exists(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
    // A link: it counts only when what it points to is there. Opening with
    // no access rights follows it without reading anything.
    const HANDLE h = CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

rename_outcome rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the new name is
    // taken; the system checks and renames in one step.
    if (MoveFileExW(from.c_str(), to.c_str(), 0)) return rename_outcome::renamed;
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return rename_outcome::target_exists;
    if (err == ERROR_FILE_NOT_FOUND) return rename_outcome::source_missing;
    throw std::runtime_error("cannot rename " + quoted(from) + " to " + quoted(to) + ": " + error_text(err));
}

std::string write_refusal(const std::filesystem::path& path) {
    // Folders carry the read-only attribute for other purposes; it does not
    // protect what is in them.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? "read-only attribute" : "";
}

std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw_last_error("cannot find the path of the running program");
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        // The name was cut to fit: try again with more room.
        buffer.resize(buffer.size() * 2);
    }
}

std::string case_key(std::string_view name) {
    // As the file system folds names: every letter with an upper-case form
    // ("é.vfs" and "É.VFS" name one file), not only A to Z.
    const std::wstring wide = path_from_utf8(name).wstring();
    std::wstring upper(wide.size(), L'\0');
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()),
                                upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
    if (n == static_cast<int>(upper.size())) return path_to_utf8(upper);
    std::string key(name);
    for (char& ch : key)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return key;
}

bool error_stream_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace vfs
