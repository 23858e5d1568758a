// Names on the file system: UTF-8 text as paths, the existence test, the
// rename that never replaces, the backup's name (a second name of the
// archive, undone by the interrupting signals until the run is settled),
// the test for another program's hold on a file, the access check, the
// executable's own path, a folder's listing and whether it compares names
// byte for byte, which rules the platform's names follow (the tests
// of the paths that records name are built on them in replacement_rules.h).
// The platform's calls stay in file_io_posix.cpp and file_io_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vfs {

// True when anything is at path (links followed). A name whose state
// cannot be learned counts as absent.
bool path_exists(const std::filesystem::path& path);

// What rename_without_replacing did.
enum class rename_outcome {
    renamed,
    target_exists,   // something is at the new name; nothing was changed
    source_missing,  // nothing is at the old name; nothing was changed
};

// Renames from to to in one step, unless something is at to: whatever is
// there is never replaced, also when another process puts it there at the
// same moment. from and to lie in one folder. Throws file_in_use_error
// when another program holds from (after a short wait, as
// held_by_another_program), std::runtime_error naming both paths on any
// other failure.
rename_outcome rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Another program holds a file open in a way that forbids renaming or
// replacing it, and still did after a short wait: on Windows, a game that
// has its archive open and shares it for reading only.
struct file_in_use_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whether another program holds the file at path open so that it can be
// neither renamed nor replaced. A hold that ends within about two seconds
// (what a virus scanner or a search indexer does to a file just written) is
// waited out. Only Windows has such holds: a file open elsewhere can always
// be renamed and replaced on other hosts.
#ifdef _WIN32
bool held_by_another_program(const std::filesystem::path& path);
#else
inline bool held_by_another_program(const std::filesystem::path&) { return false; }
#endif

// How make_backup_name gave the archive its backup name.
enum class backup_outcome {
    linked,          // a second name of the archive (a hard link); the archive's name is untouched
    renamed,         // the archive was renamed (the file system has no hard links); until
                     // settle_backup_name, SIGINT, SIGTERM and SIGHUP (on Windows the console's
                     // close and break events) rename it back first
    target_exists,   // something is at the backup name; nothing was changed
    source_missing,  // nothing is at the archive name; nothing was changed
};

// Gives the file at archive the name backup as well, never replacing
// anything at backup, also when another process puts something there at the
// same moment: a hard link, so that the archive's name keeps the archive
// until the new one takes its place; where the file system has no hard
// links (or may_link is false, for tests), a rename that never replaces.
// Both lie in one folder. Throws std::runtime_error naming both paths on
// any other failure.
backup_outcome make_backup_name(const std::filesystem::path& archive, const std::filesystem::path& backup,
                                bool may_link = true);

// Removes a backup name that make_backup_name linked, when archive and
// backup still name one file; returns false, and leaves backup alone, when
// they do not. Throws std::runtime_error when the removal fails.
bool remove_linked_backup(const std::filesystem::path& archive, const std::filesystem::path& backup);

// The renamed backup is settled (the new archive is in place, or the backup
// was renamed back): signals no longer rename it back.
void settle_backup_name();

// Why the user may not write the file at path, for a message ("Permission
// denied"); empty when they may, and when nothing is there.
std::string write_refusal(const std::filesystem::path& path);

// The path of the running executable.
std::filesystem::path executable_path();

// What a folder's listing says an entry is, without looking it up: the
// file system gives the type with the name (link: a symbolic link, which a
// lookup would follow; unknown: the file system did not say).
enum class entry_type : uint8_t { file, folder, link, other, unknown };

struct folder_entry {
    std::string name;  // as path_to_utf8 gives it: on POSIX hosts the name's bytes as they are
    entry_type type = entry_type::unknown;
};

// The entries of the folder at path ("." and ".." left out), in the order
// the file system gives them; std::nullopt when the folder cannot be
// listed. A folder may be listed and yet not looked into (read permission
// without search permission): a lookup of a listed name can still fail.
std::optional<std::vector<folder_entry>> list_folder(const std::filesystem::path& folder);

// Whether the folder at path finds a name only when it is given byte for
// byte as the listing holds it (no letter case or other folding), so that a
// name missing from its listing is not there. False where that cannot be
// learned for sure: only file systems known to compare bytes, and then only
// folders without case folding of their own; always false on Windows.
bool names_compared_as_bytes(const std::filesystem::path& folder);

// The folder's listing where names_compared_as_bytes holds for it (the
// folder opened once for both), so that the listing may stand for lookups
// of names in it; std::nullopt where it does not hold, or the folder cannot
// be listed.
std::optional<std::vector<folder_entry>> list_folder_compared_as_bytes(const std::filesystem::path& folder);

// The longest path that a lookup takes, in bytes; a longer one fails, and
// counts as absent. Linux's limit (PATH_MAX less its terminating NUL): only
// there do listings stand for lookups.
inline constexpr size_t longest_path = 4095;

// A path from UTF-8 text, decoded as UTF-8 on every host.
std::filesystem::path path_from_utf8(std::string_view utf8);

// A path's text as UTF-8.
std::string path_to_utf8(const std::filesystem::path& path);


// Whether names follow Windows' rules: letter case ignored, "\\" and ":"
// special, device names reserved.
#ifdef _WIN32
inline constexpr bool host_uses_windows_rules = true;
#else
inline constexpr bool host_uses_windows_rules = false;
#endif

// A name in one letter case, equal for names that one file system folder
// would take for the same file: on Windows every letter with an upper-case
// form is folded, as its file systems do ("é.vfs" and "É.VFS"); elsewhere
// only A to Z (names there differ by case, and callers fold only by choice).
std::string case_key(std::string_view name);

}  // namespace vfs
