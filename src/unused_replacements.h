// Replacement files that replace nothing: the files a modder put into an
// archive's replacement folder at a path that no archived file has (a typo,
// another letter case, a folder too deep or too high, a whole mod in the
// wrong folder). The rebuild skips them, since it looks up the paths of the
// archive's records and never the folder's contents; here the folder is
// walked once after the plan is made, and every file that the plan did not
// choose for a record is named, with the archived file it was likely meant
// for. What counts as used is the plan's choice, compared by the place the
// plan looked up, with the folding of names that the lookup met: where a
// folder ignores letter case (Windows, exFAT, NTFS, a case-folding folder),
// a file that the lookup found under another case was used, and is not named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replacement_rules.h"
#include "vfs_format.h"
#include "rebuild_events.h"

namespace vfs {

// What an unused entry of the replacement folder is.
enum class unused_kind : uint8_t {
    file,             // a regular file, or a symbolic link to one inside the folder
    link_outside,     // a symbolic link to a file outside the replacement folder
    link_to_nothing,  // a symbolic link whose target does not exist
    special,          // a FIFO, socket or device (or a link to one): never a replacement file
    unsearchable,     // a folder that can be listed but not searched: no file in it can be used
};

struct unused_replacement {
    // Where it lies, as the inner path a record would need to have for it
    // to be used: "/text/greting.txt" for data/text/greting.txt; where an
    // archive's root folder has a name ("assets"), its files are looked up
    // in "data" + "assets/...", and a file found there is "assets/...".
    std::string inner;
    unused_kind kind = unused_kind::file;
    // The inner path of the archived file it was likely meant for, or empty.
    std::string suggestion = {};
    // The suggestion is the same path written in another Unicode form (a
    // letter and a combining mark for a precomposed letter).
    bool other_form = false;
    // The inner path of an archived file whose replacement path names this
    // place but is unsafe, so that it is never looked up; or empty.
    std::string unsafe_record = {};
};

struct unused_replacements {
    size_t count = 0;                       // every unused entry found
    std::vector<unused_replacement> shown;  // the first ones in byte order of inner, at most the limit
    // Where the replacement folder is missing: the name of a folder beside
    // it that differs from it in letter case alone ("Data" for "data"), on
    // a system whose names tell letter case apart; else empty.
    std::string other_case_folder = {};
};

// How many a notice names; the rest are counted.
inline constexpr size_t shown_unused_limit = 20;

// Where the file system finds a record's replacement path (the replacement
// folder + inner), as a place inside the folder in the form of
// unused_replacement::inner: "." and empty components dropped, ".." taking
// back the component before it, and under Windows rules "\" separating too
// and the trailing dots and spaces of a component dropped, as Windows reads
// names, and a colon in the last component ending the name of the file
// (what follows names one of its streams). Empty when the path leads out
// of the folder, names a folder (its last component is empty, "." or ".."),
// holds a NUL byte or, under Windows rules, a colon before its last
// component (a drive). The first component of an inner path that does not begin
// with "/" is joined to the folder's name and is taken as it stands.
std::optional<std::string> replacement_place(std::string_view inner, bool windows_rules);

// The unused entries of the replacement folder of an archive read as
// `parsed`, with `kinds` the plan's decision for each of its file records
// (records beyond its end count as kept). Used are exactly the files at the
// places of the replaced records; in a folder that may fold names, a file
// whose place folds to a replaced record's place, unless another file is
// at that place byte for byte. The folder is walked without following links
// to folders; folders are named only when they cannot be searched; the
// files that file managers put into folders (Thumbs.db, desktop.ini,
// .DS_Store) are passed over. Suggestions and the unsafe records are found
// for the shown entries only. Nothing is looked up when replacement_folder
// is empty (names would be taken from the current folder); when it is
// absent, the one listing of the folder that holds it tells whether a
// folder of a named root (or one in another letter case) is there, and
// nothing else is read. Entries that cannot be read are passed over: this
// is a notice, never a failure. A folder found in `listed` (what the plan's
// classify_records kept, by the same replacement folder) is not listed
// again: its entries there stand for it.
unused_replacements find_unused_replacements(const parsed_vfs& parsed, const std::vector<record_kind>& kinds,
                                             const std::string& replacement_folder, size_t limit = shown_unused_limit,
                                             const folder_listings* listed = nullptr);

// The plan's decision for each record as a rebuild reports it as it goes:
// each replaced record is reported as its file is stored, each unsafe one
// with its warning. note() takes every event of one rebuild.
struct reported_kinds {
    std::vector<record_kind> kinds;
    void note(const rebuild_event& e);
};

// The block that names them, one line each after a heading, every line
// ended by "\n"; empty when there are none. A replacement folder missing
// beside one in another letter case is one line of its own. shown_folder is the
// replacement folder as the user sees it ("data"); paths are shown as the
// host's users type them (on Windows with "\"). after_rebuild chooses "were
// not used" over "will not be used". The heading begins with the count:
// "2 files in \"data\" match no archived file and were not used:".
std::string describe_unused(const unused_replacements& unused, std::string_view shown_folder, bool after_rebuild);

// The notice of insert_into_vfs after it rebuilt the archive vfs_filename
// from the records `parsed`, kinds as reported_kinds noted them: the block
// behind "insert_into_vfs: <archive>: ", or empty when every file in the
// replacement folder was used. A failure of the search itself (memory)
// gives one line that says so: the rebuild is done all the same. `listed`
// as for find_unused_replacements.
std::string notice_after_rebuild(std::string_view vfs_filename, const parsed_vfs& parsed,
                                 const std::vector<record_kind>& kinds, const folder_listings* listed = nullptr);

}  // namespace vfs
