// The replacement rules, which the rebuild and list_vfs share: the names
// derived from an archive's name (its backup, its replacement folder), the
// path-safety tests for the paths that records name, and the one decision
// per record of what its replacement path holds. list_vfs predicts what a
// rebuild does; both take the decision from here, so that they cannot
// disagree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "file_paths.h"
#include "vfs_format.h"

namespace vfs {

// The backup of an archive is its name with this appended; the backup holds
// the archive as it was before the tool first touched it.
inline constexpr std::string_view backup_suffix = ".original";

// The backup's name: "data.vfs" -> "data.vfs.original".
std::string backup_name_for(std::string_view vfs_filename);

// The replacement folder of an archive: its name without the last "." and
// what follows it ("data.vfs" -> "data", "sub/a.b.vfs" -> "sub/a.b"); empty
// for a name without a dot.
std::string replacement_folder_for(std::string_view vfs_filename);

// A record's path inside the archive: location + "/" + filename.
std::string inner_path(const parsed_vfs& p, const file_record& r);
// The same, appended to out (a line put together in a string that is reused).
std::string& append_inner_path(std::string& out, const parsed_vfs& p, const file_record& r);

// Whether a record's replacement path stays inside its replacement folder
// and names a file there, so that it may be looked up. Names come from the
// archive, which is outside input: a component "..", a NUL byte, or an
// absolute path (empty replacement folder, inner path starting with "/")
// could reach any file of the user's disk. A last component that is empty
// or "." (an empty file name, ".", a name ending in "/" or "/.") makes the
// path name a folder, which would stop every rebuild as "not a regular
// file". Under Windows rules a backslash, a colon (drive letters, alternate
// streams), the reserved device names and a last component of dots and
// spaces alone are refused as well.
bool is_safe_inner_path(std::string_view inner, bool empty_base_folder, bool windows_rules);

// The two halves of that test, for callers that meet many records in one
// folder: the folder's path (location) with its replacement folder, and a
// file name that holds no "/". An inner path location + "/" + filename with
// such a name is safe exactly when both are.
bool is_safe_folder_path(std::string_view folder, bool empty_base_folder, bool windows_rules);
bool is_safe_file_name(std::string_view name, bool windows_rules);

// What a record's replacement path holds, as the next rebuild sees it.
enum class record_kind : uint8_t {
    kept,      // nothing is at its replacement path, or nothing can be there
    unsafe,    // its replacement path is never looked up; it is kept
    replaced,  // something is at its replacement path: the rebuild stores it
};

// A folder's listing where it may stand for lookups of names in it;
// std::nullopt where each name is to be looked up.
using folder_lister = std::optional<std::vector<folder_entry>> (*)(const std::filesystem::path& folder);

// The listings that a classification read, by the folder's path as it
// looked it up (the replacement folder + an archive folder's path): each of
// a folder whose names compare byte for byte and whose listed names it
// found it could look up, its entries in name order. The walk for unused
// files takes them instead of listing those folders a second time.
using folder_listings = std::unordered_map<std::string, std::vector<folder_entry>>;

// The decision for every record (in list order), with the replacement
// folder base_folder (relative to the current folder) as it is right now.
// Each replacement path is looked up once, here; the records of one folder
// share the folder's tests, learned once: an archive has far more records
// than folders, and far more folders than a user has replacement folders.
// In a folder that list_names gives a listing of, the listing answers for
// its records' names (the decision is the same); elsewhere each is looked up.
// Where `kept` is given, the listings that answered go there.
std::vector<record_kind> classify_records(const parsed_vfs& parsed, const std::string& base_folder,
                                          folder_lister list_names = list_folder_compared_as_bytes,
                                          folder_listings* kept = nullptr);

// The failure for a replacement file that cannot be opened or read; what
// says why (and names the file where the reason does not).
vfs_error unreadable_replacement_error(std::string_view what);

// The failure for a file that does not begin with "VFS3", named by
// file_noun ("backup", "archive"): the rebuild's and list_vfs's alike.
vfs_error not_vfs3_error(std::string_view file_noun);

}  // namespace vfs
