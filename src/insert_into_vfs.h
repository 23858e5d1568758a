// The command-line front end: which archives a run processes, the backup
// made on an archive's first run, and the writing of each new archive.
#pragma once

#include <filesystem>
#include <iostream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console_program.h"
#include "progress.h"
#include "vfs_origin.h"
#include "vfs_rebuild.h"

namespace vfs {

// Prints what a rebuild reports, as the tool shows it: the progress lines
// and "Replacing" lines on out, warnings on err, and while the data block is
// built a progress line on err (when show_progress and the process's error
// stream is a terminal: show_progress says that err is that stream).
struct console_reporter {
    std::string_view archive;
    std::ostream* out = &std::cout;
    std::ostream* err = &std::cerr;
    bool show_progress = true;
    progress_display progress{};
    std::string line = {};  // room for a "Replacing" line, reused from line to line
};
void print_rebuild_event(console_reporter& c, const rebuild_event& e);

// The moments of a run at which a test may act (a game update landing, a
// hold beginning, a step made to fail).
enum class run_moment {
    before_backup,     // first run: the new archive is complete; the backup is not made yet
    after_backup,      // first run: the backup is made; the new archive is not in place yet
    before_replacing,  // later run: the new archive is complete; it is not in place yet
    after_replacing,   // any run: the new archive is in place; what the run keeps of it is not written yet
};
using run_hook = std::function<void(run_moment)>;

// Rebuilds one archive and puts the new archive in its place. A later run
// reads the backup; the first run reads the archive itself and gives it its
// backup name only once the new archive is complete. The archive's name
// always holds the old archive or the whole new one. A run that fails
// leaves the folder as it found it. docs/user-guide.md tells every case.
//
// at_moment, when given, is called at each run_moment (tests). The lines go
// to `streams`. link_backup false makes the backup by a rename, as on a
// file system without hard links (tests).
void rebuild_vfs_file(const std::string& vfs_filename, const run_hook& at_moment = {},
                      const console_streams& streams = {}, bool link_backup = true);

// Throws the one-line refusal for an archive beside its backup that a
// rebuild may not replace (see may_rebuild_over): a readable archive that
// no rebuild of the backup gives (the game was updated, and a rebuild would
// undo the update), or one that could not be read for the check. The line
// offers both ways on, the safe one first.
void refuse_unless_rebuildable(const std::string& vfs_filename, const origin_finding& finding);

// The archive named by a command-line argument: the argument up to the
// first ".original" in its last component. Empty when there is nothing to do: the name does not
// end in ".vfs" (any letter case), or neither it nor its backup exists.
std::optional<std::string> archive_from_argument(std::string_view argument);

// The one line printed when archive_from_argument finds nothing to do,
// with dir the folder that relative names are taken from: that the name is
// no archive name, or the folder looked in for the archive and its backup.
std::string nothing_to_do_notice(std::string_view argument, const std::filesystem::path& dir);

// The one line printed when batch mode finds no archive in dir, the folder
// that holds the tool (a tool started through a link looks in its own
// folder, not in the link's).
std::string no_archive_notice(const std::filesystem::path& dir);

// The line that follows a batch's failure: the archives from position
// `first` on, which the run did not reach.
std::string not_rebuilt_notice(const std::vector<std::string>& archives, size_t first);

// The archives of batch mode, from the names of a folder's entries: names
// ending in ".vfs" and names ending in ".vfs.original" cut before the
// ".original", each once, in code-point order. Names beginning with "."
// never count. With ignore_case (Windows) endings match in any letter case,
// and names that differ only in letter case count as one archive.
std::vector<std::string> select_batch_archives(const std::vector<std::string>& entry_names, bool ignore_case);

// The batch archives of a folder. A folder that cannot be listed has none.
std::vector<std::string> list_batch_archives(const std::filesystem::path& dir);

// The whole program: argument parsing, start-up and the runs. Returns the
// exit status.
int run_insert_into_vfs(int argc, char** argv);

// The same, with the running executable's path from find_executable
// (tests make it fail) and printing to `streams`. When the path cannot be
// found, one line says so and the status is 1; the help and usage errors
// come before and need no path.
int run_insert_into_vfs(int argc, char** argv, std::filesystem::path (*find_executable)(),
                        const console_streams& streams);

}  // namespace vfs
