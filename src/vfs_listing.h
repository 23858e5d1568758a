// list_vfs: the contents of an archive as a modder needs them. For every
// archived file the replacement path (where a replacement file must go),
// its sizes and stored form, and what the next rebuild would do with it; and
// the checks that the rebuild relies on, so that the listing doubles as a
// verifier of a rebuilt archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console_program.h"
#include "input_file.h"
#include "rebuild_plan.h"
#include "vfs_format.h"

namespace vfs {

// What the next rebuild does with one archived file.
enum class replacement_state {
    kept,        // nothing at the replacement path: the stored data is kept
    replaced,    // a file at the replacement path: its bytes replace the data
    not_a_file,  // something at the replacement path that cannot be read as a file: the rebuild stops there
    unsafe,      // the path would leave the replacement folder: never looked up, kept
};

struct listing_entry {
    std::string inner;             // location + "/" + filename, the sort key
    std::string replacement_path;  // relative to the archive's folder: "data/sub/a.bin"
    uint64_t size = 0;             // unc_size
    uint64_t stored_size = 0;      // cmp_size
    bool stored_as_is = false;     // every chunk entry negative, or no entries
    replacement_state state = replacement_state::kept;
    uint64_t replacement_size = 0;    // for replaced
    std::string replacement_problem;  // for not_a_file: why it cannot be read
    size_t record = 0;                // position in the file-record list
};

struct vfs_listing {
    std::vector<listing_entry> entries;  // sorted by inner path, byte order
    size_t folders = 0;
    size_t stored_items = 0;    // groups of records sharing (offset, unc_size)
    uint64_t total_size = 0;    // sum of the files' sizes
    uint64_t total_stored = 0;  // sum of the stored items' sizes
    size_t replaced = 0;
    size_t unsafe = 0;
    rebuild_plan plan;  // the next rebuild's plan, which the listing shows and checks
    // The replacement folder's folders that the plan listed, for the walk
    // for unused files (empty for a plan given from outside).
    folder_listings listed = {};
};

// The file list_vfs reads and the archive it stands for. "data.vfs.original"
// is the backup of "data.vfs"; any other name is an archive itself. Either
// way the replacement folder is that of the archive.
struct listing_target {
    std::string file;          // the name given, read as it is
    std::string archive_name;  // without a final ".original"
    bool is_backup = false;
};
listing_target listing_target_for(std::string_view argument);

// Reads the records of the file exactly as the rebuild reads a backup.
// Throws vfs_error as the reader does, and for a file that does not begin
// with "VFS3" (naming it the backup or the archive).
parsed_vfs read_for_listing(const input_file& f, bool is_backup);

// The listing of parsed records: the plan of the next rebuild, with the
// replacement folder of archive_name (relative to the current folder) as it
// is right now, and what it shows of each record.
vfs_listing make_listing(const parsed_vfs& parsed, std::string_view archive_name);

// The listing of parsed records that a rebuild with this plan would give.
vfs_listing make_listing(const parsed_vfs& parsed, rebuild_plan plan, std::string_view archive_name);

// Throws the first failure that a rebuild from these records would meet, in
// the order the rebuild meets them as it executes the listing's plan: stored data that runs past the end of
// the file (file_size bytes, named by file_noun), a replacement path that
// cannot be read as a file, file_ids that are not 0 to n-1.
void check_listing(const parsed_vfs& parsed, const vfs_listing& listing, uint64_t file_size,
                   std::string_view file_noun);

// The listing as printed: a heading, one line per entry, a summary line.
// Replacement paths are shown as users of the host type them: on Windows
// with "\" between the folders ("data\text\greeting.txt").
std::string format_listing(const vfs_listing& listing);

// The whole program: argument parsing, listing, checks. Returns the exit
// status: 0, 1 when something is wrong, 2 for a usage error.
int run_list_vfs(int argc, char** argv);

// The same, printing to `streams` (the listing on out, failures on err).
int run_list_vfs(int argc, char** argv, const console_streams& streams);

}  // namespace vfs
