// The Windows side of file_io.h. Every name goes to the system as a wide
// (UTF-16) string, so names with any letters reach the file system as they
// are; the narrow "ANSI" functions would pass them through the user's code
// page and lose what it cannot show. And every name goes through
// system_name, so that no name is cut at the classic 260 characters.
#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "file_io_platform.h"
#include "file_io_windows.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <io.h>
#include <cstdio>

namespace vfs {

// The text of a Windows error code. Another program's hold reads as
// Windows users know it; codes with a portable meaning ("file not found",
// "access denied") read as on every other host; the rest keep the system's
// own wording.
std::string error_text(DWORD err) {
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION)
        return "it is being used by another program (close that program and try again)";
    const std::error_condition cond = std::system_category().default_error_condition(static_cast<int>(err));
    if (cond.category() == std::generic_category()) return cond.message();
    return std::system_category().message(static_cast<int>(err));
}

namespace {

// Largest single ReadFile/WriteFile: the byte count is a DWORD.
size_t call_size(size_t remaining, size_t io_chunk) { return std::min({remaining, io_chunk, size_t(1) << 30}); }

// What Windows answers when another program holds a file open without
// sharing what a call needs: a sharing violation on opening it (a rename
// opens it with delete access), access denied on replacing it, a lock
// violation on a locked range.
bool is_hold_error(DWORD err) {
    return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
}

// The longest that a call waits for a hold to end. Virus scanners and
// search indexers open a file that was just written or renamed for a
// moment; a game holds its archive as long as it runs.
constexpr ULONGLONG hold_wait_ms = 2000;

// The longest that the tool waits for a hold on its own finished file:
// a virus scanner reads a large new file through before it lets go, which
// takes several seconds for an archive of gigabytes.
constexpr ULONGLONG own_file_hold_wait_ms = 30000;

// Calls attempt (which returns ERROR_SUCCESS or the error) until it
// succeeds, fails for another reason than one of `retry_on`, or limit_ms
// (about two seconds) have passed, waiting longer after each try: 10 ms, doubled each
// time, at most 500 ms. Returns the last answer. Ctrl-C meanwhile ends the
// process as at any other moment (remove_pending_temp).
template <class attempt_fn, class retry_fn>
DWORD retry_while_held(attempt_fn attempt, retry_fn retry_on, ULONGLONG limit_ms = hold_wait_ms) {
    const ULONGLONG start = GetTickCount64();
    DWORD wait = 10;
    for (;;) {
        const DWORD err = attempt();
        if (err == ERROR_SUCCESS || !retry_on(err)) return err;
        const ULONGLONG spent = GetTickCount64() - start;
        if (spent >= limit_ms) return err;
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(wait, limit_ms - spent)));
        wait = std::min<DWORD>(wait * 2, 500);
    }
}

// Opens the file with delete access, what renaming and replacing it need,
// sharing everything so that this open stands in nobody's way, and closes
// it again. ERROR_SUCCESS, or why it cannot be opened so.
DWORD try_open_for_delete(const std::wstring& name) {
    const HANDLE h =
        CreateFileW(name.c_str(), DELETE, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return ERROR_SUCCESS;
}

// A sharing violation on that open means another program holds the file
// (a missing file, or one the user may not delete, is held by nobody).
bool is_held_now(const std::wstring& name) {
    const DWORD err = try_open_for_delete(name);
    return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

// A rename that may meet a hold on either name: tried again for a while;
// when it still fails for a hold and the file at `held` is held now,
// file_in_use_error, else ERROR_SUCCESS or the error.
DWORD move_file_waiting(const std::wstring& from, const std::wstring& to, DWORD flags, const std::wstring& held,
                        const std::string& held_name) {
    const DWORD err = retry_while_held(
        [&] { return MoveFileExW(from.c_str(), to.c_str(), flags) ? DWORD(ERROR_SUCCESS) : GetLastError(); },
        is_hold_error);
    if (is_hold_error(err) && is_held_now(held)) throw file_in_use_error(held_name + " is in use by another program");
    return err;
}

// Sets or clears the file's deletion when its last handle is closed.
bool set_delete_on_close(HANDLE h, bool remove) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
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
    const std::wstring name = system_name(temp);
    if (name.empty() || name.size() >= std::size(pending_temp_name)) return;
    std::copy(name.c_str(), name.c_str() + name.size() + 1, pending_temp_name);
    InterlockedExchange(&pending_temp_set, 1);
}

}  // namespace

// A name as the system gets it: absolute, in the "\\?\" form ("\\?\UNC\"
// for a network share) that no 260-character limit applies to, on any
// Windows and whatever the long-path settings. A relative name is taken
// from the current directory (the tool's folder) first, by the same rules
// as every other Windows program ("/" for "\", "." and ".." resolved,
// trailing dots and spaces dropped), so it means what it always meant; only
// the current directory itself has to be short. Names that already are in
// such a form, and devices ("\\.\"), go as they are.
std::wstring system_name(const std::filesystem::path& path) {
    const std::wstring& name = path.native();
    if (name.empty() || name.starts_with(LR"(\\?\)") || name.starts_with(LR"(\\.\)")) return name;
    std::wstring full(std::max<size_t>(name.size() + MAX_PATH, 512), L'\0');
    for (;;) {
        const DWORD n = GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return name;  // the call that gets it reports why
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);  // the room needed, with the terminating NUL
    }
    if (full.starts_with(LR"(\\?\)") || full.starts_with(LR"(\\.\)")) return full;
    if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return LR"(\\?\)" + full;
    return full;
}

void close_file_handle(intptr_t handle) {
    if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// The offset goes with each call (OVERLAPPED on a synchronous handle), so
// no shared file position is involved.
size_t read_file_at(intptr_t handle, uint64_t pos, std::byte* dst, size_t n, size_t io_chunk, const std::string& what) {
    size_t done = 0;
    while (done < n) {
        const DWORD want = static_cast<DWORD>(call_size(n - done, io_chunk));
        OVERLAPPED at = at_position(pos + done);
        DWORD got = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(handle), dst + done, want, &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            throw_last_error<file_read_error>("cannot read " + what);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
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

// Reads into several places go one by one (file_io.cpp): the writer reads
// only long pieces that way, and small ones through its window.
std::optional<scattered_read> read_file_scattered(intptr_t, uint64_t, std::span<const read_part>, std::span<std::byte>,
                                                  size_t, const std::string&) {
    return std::nullopt;
}

// The system's own reading ahead serves the backup as it is.
void advise_file_reading(intptr_t, uint64_t, uint64_t, bool) {}

// Windows copies through the caller's buffer: its own file copy works on
// whole files only.
kernel_copy_result kernel_copy_at(intptr_t, uint64_t, intptr_t, uint64_t, uint64_t, size_t, const std::string&,
                                  const kernel_copy_refusal&) {
    return {0, true};
}

// No kernel copy here: every stretch goes through the buffer anyway.
bool kernel_copy_moves_bytes(const input_file&, const output_file&) { return false; }

input_file open_input_file(const std::filesystem::path& path, const input_options& options) {
    // Folders open too (backup semantics), so that a folder is reported as
    // "not a regular file", as on other hosts, not as "access denied".
    // A program that holds the file without sharing it for reading (a
    // virus scanner, an editor saving it) is waited for as a hold on the
    // archive is, about two seconds.
    const std::wstring name = system_name(path);
    HANDLE h = INVALID_HANDLE_VALUE;
    const DWORD err = retry_while_held(
        [&] {
            h = CreateFileW(name.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            return h == INVALID_HANDLE_VALUE ? GetLastError() : DWORD(ERROR_SUCCESS);
        },
        [](DWORD e) { return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION; });
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + quoted(path) + ": " + error_text(err));
    input_file f = file_layer::make_input({reinterpret_cast<intptr_t>(h), options.io_chunk});
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw std::runtime_error(quoted(path) + " is not a regular file");
    file_layer::set_size(f, (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return f;
}

namespace {

// Whether the process with the id still runs (or cannot be looked at, so
// that it may).
bool process_runs(DWORD id) {
    const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool runs = !GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
    CloseHandle(h);
    return runs;
}

}  // namespace

// A console's interruption reaches a thread of its own here, never this
// one: no signal mask to set.
std::jthread start_quiet_thread(std::function<void()> body) { return std::jthread(std::move(body)); }

void remove_leftover_temp_files(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const std::optional<std::vector<folder_entry>> entries = list_folder(folder);
    if (!entries) return;
    const std::string prefix = std::string(temp_file_marker) + "-";
    for (const folder_entry& e : *entries) {
        if (!e.name.starts_with(prefix)) continue;
        const std::string rest = e.name.substr(prefix.size());
        const size_t digits = rest.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string::npos || digits > 10) continue;
        const unsigned long id = std::stoul(rest.substr(0, digits));
        // A file that another program still holds is not deleted: the
        // system refuses.
        if (id != GetCurrentProcessId() && !process_runs(static_cast<DWORD>(id)))
            DeleteFileW(system_name(folder / path_from_utf8(e.name)).c_str());
    }
}

bool reads_tell_residency(intptr_t) { return false; }

std::optional<bool> pages_in_memory(intptr_t, uint64_t, uint64_t) { return std::nullopt; }

input_file reopen_output(const file_layer::open_output& out, const std::string& what) {
    // The file is open to no one else (its handle shares no reading), so
    // it is read through a copy of that handle.
    HANDLE h = INVALID_HANDLE_VALUE;
    const HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(out.handle), process, &h, 0, FALSE, DUPLICATE_SAME_ACCESS))
        throw_last_error<file_write_error>("cannot read back " + what);
    input_file f = file_layer::make_input({reinterpret_cast<intptr_t>(h), out.options.io_chunk});
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) throw_last_error<file_write_error>("cannot read back " + what);
    file_layer::set_size(f, static_cast<uint64_t>(size.QuadPart));
    return f;
}

output_file create_output_file(const std::filesystem::path& target, const output_options& options) {
    remove_leftover_temp_files(target);
    // Windows has no file without a name: options.unnamed changes nothing.
    for (unsigned attempt = 0;; ++attempt) {
        const std::filesystem::path temp = temp_file_name(target, GetCurrentProcessId(), attempt);
        const HANDLE h = CreateFileW(system_name(temp).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                     FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // Deleted by the system when the handle is closed, however the
            // process ends (killed, crashed), until the commit clears it.
            (void)set_delete_on_close(h, true);
            set_pending_temp(temp);
            return file_layer::make_output({reinterpret_cast<intptr_t>(h), target, temp, options, {}});
        }
        // The user knows the folder, not the name the file would have had.
        if (const DWORD error = GetLastError(); error != ERROR_FILE_EXISTS || attempt > 1000) {
            const std::string folder = quoted(folder_name_of(target));
            SetLastError(error);  // the reason, whatever finding the folder's name did to it
            throw_last_error<file_write_error>("cannot write into the folder " + folder);
        }
    }
}

void discard_output_file(file_layer::open_output& out) noexcept {
    if (out.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(out.handle));
    out.handle = -1;
    if (!out.temp.empty()) {
        // A scanner that holds the file makes the deletion fail: tried
        // again while it does.
        const std::wstring name = system_name(out.temp);
        (void)retry_while_held([&] { return DeleteFileW(name.c_str()) ? DWORD(ERROR_SUCCESS) : GetLastError(); },
                               is_hold_error, own_file_hold_wait_ms);
        set_pending_temp({});
        out.temp.clear();
    }
}

commit_outcome commit_open_file(file_layer::open_output& out, const std::filesystem::path& /*like*/,
                                const replaced_file& replaced) {
    try {
        // Not flushed to disk first, as on POSIX: the backup is never
        // touched, so the next run can always rebuild the archive. The new
        // file takes the access rights of its folder, as any new file does.
        // It is to stay once it is closed.
        if (!set_delete_on_close(reinterpret_cast<HANDLE>(out.handle), false))
            throw_last_error<file_write_error>("cannot write " + quoted(out.temp));
        const BOOL closed = CloseHandle(reinterpret_cast<HANDLE>(out.handle));
        out.handle = -1;
        if (!closed) throw_last_error<file_write_error>("cannot write " + quoted(out.temp));
        // The target must be what the run read, or nothing. Windows has no
        // rename that checks what it replaces: a file that takes the
        // target's name between this look and the rename is replaced.
        if (replaced.check) {
            const std::optional<file_identity> now = identity_at(out.target);
            if (replaced.identity ? !(now && *now == *replaced.identity) : now.has_value()) {
                discard_output_file(out);
                return commit_outcome::target_changed;
            }
        }
        // Replaces the old archive in one step: a reader sees either the old
        // file or the new one, never a part of either. A program that holds
        // the old archive (a game, for as long as it runs) or the new file
        // (a virus scanner, for a moment) stands in the way; the message
        // names the archive, never the temporary file.
        const std::wstring target = system_name(out.target);
        const DWORD flags = replaced.check && !replaced.identity ? 0 : MOVEFILE_REPLACE_EXISTING;
        const std::wstring temp = system_name(out.temp);
        DWORD err = move_file_waiting(temp, target, flags, target, quoted(out.target));
        // Not the archive, so the new file is held (a scanner reads it
        // through): waited for longer.
        if (is_hold_error(err))
            err = retry_while_held(
                [&] {
                    return MoveFileExW(temp.c_str(), target.c_str(), flags) ? DWORD(ERROR_SUCCESS) : GetLastError();
                },
                is_hold_error, own_file_hold_wait_ms);
        if (flags == 0 && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)) {
            discard_output_file(out);
            return commit_outcome::target_changed;
        }
        if (err != ERROR_SUCCESS)
            throw file_write_error("cannot put the new archive in place of " + quoted(out.target) + " (" +
                                   error_text(err) + "), and it was removed again");
        set_pending_temp({});
        out.temp.clear();
        return commit_outcome::committed;
    } catch (...) {
        discard_output_file(out);
        throw;
    }
}

rename_outcome rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the new name is
    // taken; the system checks and renames in one step. A program that
    // holds the file without sharing delete access stands in the way.
    const std::wstring from_name = system_name(from);
    const DWORD err = move_file_waiting(from_name, system_name(to), 0, from_name, quoted(from));
    if (err == ERROR_SUCCESS) return rename_outcome::renamed;
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return rename_outcome::target_exists;
    if (err == ERROR_FILE_NOT_FOUND) return rename_outcome::source_missing;
    throw std::runtime_error("cannot rename " + quoted(from) + " to " + quoted(to) + ": " + error_text(err));
}

bool held_by_another_program(const std::filesystem::path& path) {
    // Access denied here is no hold: the user may not delete the file, or
    // its deletion is pending; the rename that follows says which.
    const DWORD err =
        retry_while_held([name = system_name(path)] { return try_open_for_delete(name); },
                         [](DWORD e) { return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION; });
    return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}


std::string write_refusal(const std::filesystem::path& path) {
    // Folders carry the read-only attribute for other purposes; it does not
    // protect what is in them.
    const DWORD attributes = GetFileAttributesW(system_name(path).c_str());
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

}  // namespace vfs
