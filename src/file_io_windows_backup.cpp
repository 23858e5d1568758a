// Names on Windows that a first run's backup needs: the identity of the
// file at a name or open as a handle, the backup's second name (a hard
// link, or a rename where the drive has none), its removal while it is
// still the archive's file, and the console's control handler that undoes
// it when the run is ended.
#include "file_io_platform.h"
#include "file_io_windows.h"
#include "file_paths.h"

#include <algorithm>
#include <iterator>

namespace vfs {

bool identity_of_handle(HANDLE h, file_identity& id) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(h, &info) || !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        return false;
    id.device = info.dwVolumeSerialNumber;
    id.file = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id.modified = basic.LastWriteTime.QuadPart;
    id.changed = basic.ChangeTime.QuadPart;
    return true;
}

std::optional<file_identity> identity_of(const input_file& f) {
    const file_layer::open_input* file = file_layer::open_file(f);
    if (file == nullptr) return std::nullopt;
    file_identity id;
    if (!identity_of_handle(reinterpret_cast<HANDLE>(file->handle), id))
        throw_last_error("cannot look at an open file");
    return id;
}

std::optional<file_identity> date_back_output_file(output_file& out, int seconds) {
    const file_layer::open_output* file = file_layer::open_file(out);
    if (file == nullptr || file->handle == -1) return std::nullopt;
    const HANDLE h = reinterpret_cast<HANDLE>(file->handle);
    ULARGE_INTEGER t{};
    t.QuadPart = static_cast<uint64_t>(file_time_now() - seconds * file_time_per_second);
    FILETIME written{t.LowPart, t.HighPart};
    file_identity id;
    if (!SetFileTime(h, nullptr, nullptr, &written) || !identity_of_handle(h, id)) return std::nullopt;
    return id;
}

int64_t file_time_now() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

std::optional<file_identity> identity_at(const std::filesystem::path& path) {
    // No access rights: this open needs none, and follows a link.
    const HANDLE h = CreateFileW(system_name(path).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
        SetLastError(err);
        throw_last_error("cannot look at " + quoted(path));
    }
    file_identity id;
    const bool ok = identity_of_handle(h, id);
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) {
        SetLastError(err);
        throw_last_error("cannot look at " + quoted(path));
    }
    return id;
}

namespace {

// The backup that a first run made, for the console's control handler to
// undo when the run is ended (Ctrl-C, Ctrl-Break, the window closed): a
// second name to delete, or the archive renamed away, to be renamed back.
// Global, as the temporary name above, for the same reason.
wchar_t pending_backup_name[32768];
wchar_t pending_archive_name[32768];
constexpr LONG no_backup = 0, linked_backup = 1, renamed_backup = 2;
volatile LONG pending_backup = no_backup;

// The identity of the file at path (not following a link), or false.
bool name_identity(const wchar_t* path, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE h = CreateFileW(path, 0, share_all, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
}

// Whether the two names name one file.
bool same_file(const wchar_t* a, const wchar_t* b) {
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    return name_identity(a, x) && name_identity(b, y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// Undoes the backup, never touching what is at the archive's name by now.
BOOL WINAPI undo_pending_backup(DWORD /*event*/) {
    const LONG kind = InterlockedCompareExchange(&pending_backup, no_backup, no_backup);
    if (kind == linked_backup && same_file(pending_archive_name, pending_backup_name)) DeleteFileW(pending_backup_name);
    if (kind == renamed_backup) MoveFileExW(pending_backup_name, pending_archive_name, 0);
    return FALSE;  // on to the next handler, and at last the default one
}

void set_pending_backup(const std::filesystem::path& archive, const std::filesystem::path& backup, LONG kind) {
    static const bool handler_set = SetConsoleCtrlHandler(undo_pending_backup, TRUE) != 0;
    (void)handler_set;
    InterlockedExchange(&pending_backup, no_backup);
    const std::wstring a = system_name(archive);
    const std::wstring b = system_name(backup);
    if (a.empty() || b.empty() || a.size() >= std::size(pending_archive_name) ||
        b.size() >= std::size(pending_backup_name))
        return;
    std::copy(a.c_str(), a.c_str() + a.size() + 1, pending_archive_name);
    std::copy(b.c_str(), b.c_str() + b.size() + 1, pending_backup_name);
    InterlockedExchange(&pending_backup, kind);
}

}  // namespace

backup_outcome make_backup_name(const std::filesystem::path& archive, const std::filesystem::path& backup,
                                bool may_link) {
    if (may_link) {
        // A link, unlike a rename, is made also while another program holds
        // the archive, and could then not be removed again when the new
        // archive cannot take the archive's place: a hold is looked for at
        // the last moment before it.
        if (held_by_another_program(archive))
            throw file_in_use_error(quoted(archive) + " is in use by another program");
        // A hard link never replaces an existing name.
        if (CreateHardLinkW(system_name(backup).c_str(), system_name(archive).c_str(), nullptr)) {
            set_pending_backup(archive, backup, linked_backup);
            return backup_outcome::linked;
        }
        const DWORD err = GetLastError();
        if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return backup_outcome::target_exists;
        if (err == ERROR_FILE_NOT_FOUND) return backup_outcome::source_missing;
        // FAT and exFAT have no hard links, and a folder cannot have one:
        // those are renamed. Any other failure is the run's.
        if (err != ERROR_INVALID_FUNCTION && err != ERROR_NOT_SUPPORTED && err != ERROR_ACCESS_DENIED &&
            err != ERROR_TOO_MANY_LINKS)
            throw std::runtime_error("cannot create " + quoted(backup) + ": " + error_text(err));
    }
    // Registered first, so that a rename back can follow at any moment; the
    // rename back never replaces, so one that comes too early does nothing.
    set_pending_backup(archive, backup, renamed_backup);
    rename_outcome outcome = rename_outcome::renamed;
    try {
        outcome = rename_without_replacing(archive, backup);
    } catch (...) {
        InterlockedExchange(&pending_backup, no_backup);
        throw;
    }
    if (outcome == rename_outcome::renamed) return backup_outcome::renamed;
    InterlockedExchange(&pending_backup, no_backup);
    return outcome == rename_outcome::target_exists ? backup_outcome::target_exists : backup_outcome::source_missing;
}

bool remove_linked_backup(const std::filesystem::path& archive, const std::filesystem::path& backup) {
    const std::wstring backup_name = system_name(backup);
    if (!same_file(system_name(archive).c_str(), backup_name.c_str())) return false;
    if (!DeleteFileW(backup_name.c_str())) throw_last_error("cannot remove " + quoted(backup));
    return true;
}

void settle_backup_name() { InterlockedExchange(&pending_backup, no_backup); }

}  // namespace vfs
