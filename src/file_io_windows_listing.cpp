// Folders on Windows: whether a name is there, a folder's listing, and how
// its names compare (Windows ignores letter case everywhere).
#include "file_io_platform.h"
#include "file_io_windows.h"
#include "file_paths.h"

#include <string_view>
#include <system_error>

namespace vfs {

bool path_exists(const std::filesystem::path& path) {
    const std::wstring name = system_name(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
    // A link: it counts only when what it points to is there. Opening with
    // no access rights follows it without reading anything.
    const HANDLE h =
        CreateFileW(name.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

namespace {

entry_type listed_type(const WIN32_FIND_DATAW& found) {
    // A reparse point may be a link, or a file that another program keeps
    // (deduplicated, held in a cloud): only a lookup can tell.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return entry_type::unknown;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return entry_type::folder;
    return entry_type::file;
}

}  // namespace

std::optional<std::vector<folder_entry>> list_folder(const std::filesystem::path& folder) {
    std::wstring pattern = system_name(folder);
    if (!pattern.ends_with(L'\\')) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    const HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    std::vector<folder_entry> entries;
    if (h == INVALID_HANDLE_VALUE) {
        // Only a drive's empty top folder lists nothing, not even ".".
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
        return std::nullopt;
    }
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..")
            entries.push_back({path_to_utf8(std::filesystem::path(name)), listed_type(found)});
    } while (FindNextFileW(h, &found));
    const DWORD err = GetLastError();
    FindClose(h);
    if (err != ERROR_NO_MORE_FILES) return std::nullopt;
    return entries;
}

std::vector<std::optional<uint64_t>> file_lengths_in(const std::filesystem::path& folder,
                                                     const std::vector<std::string_view>& names) {
    // Each name is looked up with its folder: the system takes whole paths.
    std::vector<std::optional<uint64_t>> lengths;
    lengths.reserve(names.size());
    for (const std::string_view name : names) {
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(folder / path_from_utf8(name), ec);
        lengths.push_back(ec ? std::nullopt : std::optional<uint64_t>(uint64_t(size)));
    }
    return lengths;
}

// Names there ignore letter case.
bool names_compared_as_bytes(const std::filesystem::path&) { return false; }

std::optional<std::vector<folder_entry>> list_folder_compared_as_bytes(const std::filesystem::path&) {
    return std::nullopt;
}

}  // namespace vfs
