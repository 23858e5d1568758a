// Names on the file system: UTF-8 text as paths, the existence test, the
// rename that never replaces, the identity of the file at a name, the
// backup's name (a second name of the archive, made and undone as one
// transaction, first_run_backup),
// the test for another program's hold on a file, the access check, the
// executable's own path, a folder's listing and whether it compares names
// byte for byte, which rules the platform's names follow (the tests
// of the paths that records name are built on them in replacement_rules.h).
// The platform's calls stay in file_io_posix_*.cpp and file_io_windows*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "input_file.h"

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

// The identity of the file at path (links followed); std::nullopt when
// nothing is there. Throws std::runtime_error naming the path when it
// cannot be looked at.
std::optional<file_identity> identity_at(const std::filesystem::path& path);

// What a claim of a name holds: the file that a rename which never replaces
// creates exclusively at the new name where the file system offers neither
// such a rename nor hard links, and then renames onto. A run killed between
// the two steps leaves it; this mark tells it from any other file (no
// archive begins so).
inline constexpr std::string_view claim_mark = "insert_into_vfs: claim of this name by a run, not an archive\n";

// How a first run's backup name was given to the archive.
enum class backup_outcome {
    linked,           // a second name of the archive (a hard link); the archive's name is untouched
    renamed,          // the archive was renamed (the file system has no hard links)
    target_exists,    // something is at the backup name; nothing was changed
    source_missing,   // nothing is at the archive name; nothing was changed
    archive_changed,  // the archive is no longer the file that the run read; nothing was changed
};

// What undoing a first run's backup left.
enum class undo_outcome {
    nothing_made,     // no backup was made
    removed,          // the second name was removed
    kept_other_file,  // the second name stays: the archive's name holds another file by now
    renamed_back,     // the renamed archive has its name again
    name_taken,       // the original stays at the backup's name: something else is at the archive's by now
    backup_gone,      // the backup made by the run is gone
    removal_failed,   // the second name could not be removed; `error` says why
    rename_failed,    // the renamed archive could not be renamed back; `error` says why
};
struct undo_result {
    undo_outcome what = undo_outcome::nothing_made;
    std::string error;
};

// The backup name that an archive's first run gives it, from the moment it
// is made until the new archive is in place: a second name (a hard link) of
// the file the run read, or, where the file system has no hard links, that
// file renamed to the backup name. Made in the constructor, and registered
// in the same step for SIGINT, SIGTERM and SIGHUP (on Windows the console's
// close and break events) to undo; commit() once the new archive is in
// place keeps it; dropped otherwise, it undoes itself: the second name is
// removed only while it is still the archive's file, and the renamed
// archive is renamed back only where nothing is at its name, so that an
// undo never removes or replaces a file that came meanwhile.
class first_run_backup {
public:
    // Gives the file at archive the name backup too, never replacing
    // anything at backup, when the file at archive is still `read` (the file
    // that the run read), and checks that the name made is of that file.
    // Throws file_in_use_error when another program holds the archive,
    // std::runtime_error naming both paths on any other failure.
    first_run_backup(const std::filesystem::path& archive, const std::filesystem::path& backup,
                     const file_identity& read, bool may_link = true);
    ~first_run_backup();
    first_run_backup(const first_run_backup&) = delete;
    first_run_backup& operator=(const first_run_backup&) = delete;

    backup_outcome outcome() const { return made_; }

    // What the archive's name holds now, for the new archive to replace it:
    // the file read, or nothing where it was renamed away.
    std::optional<file_identity> archive_now() const { return now_; }

    // The new archive is in place: the backup stays.
    void commit() noexcept;

    // Undoes the backup's making, once; what it left (again on later calls).
    undo_result undo() noexcept;

private:
    std::filesystem::path archive_;
    std::filesystem::path backup_;
    backup_outcome made_ = backup_outcome::target_exists;
    std::optional<file_identity> now_;
    bool pending_ = false;  // made, and neither committed nor undone
    undo_result undone_;
};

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

// The length of each file named in the folder at path (links followed), in
// the order of names, each a path relative to that folder: std::nullopt
// where nothing is at a name, it is no regular file, or it cannot be looked
// at. The folder is looked up once for all of them, not once a name: a mod
// replaces files in thousands of folders, a few in each.
std::vector<std::optional<uint64_t>> file_lengths_in(const std::filesystem::path& folder,
                                                     const std::vector<std::string_view>& names);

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
