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

#include "progress.h"
#include "vfs_rebuild.h"

namespace vfs {

// Where the front end prints: standard output and the error stream, or
// (tests) streams of their own.
struct console_streams {
    std::ostream* out = &std::cout;
    std::ostream* err = &std::cerr;
};

// Prints what a rebuild reports, as the tool shows it: the progress lines
// and "Replacing" lines on out, warnings on err, and while the data block is
// built a progress line on the terminal (when show_progress and the error
// stream is one).
struct console_reporter {
    std::string_view archive;
    std::ostream* out = &std::cout;
    std::ostream* err = &std::cerr;
    bool show_progress = true;
    progress_display progress{};
};
void print_rebuild_event(console_reporter& c, const rebuild_event& e);

// Makes sure the backup exists (renaming the archive on its first run),
// rebuilds the archive from the backup and writes it over the archive.
// An archive that the user may not write, or that another program holds
// open so that it cannot be replaced (Windows), is refused before anything
// is touched. The backup is made by a rename that never replaces a file, so
// that the first runs of two processes at once cannot lose the original.
// When a run that made the backup fails, it renames the backup back, so
// that a failed run leaves the folder as it found it; only a run killed
// in between leaves the backup alone. before_backup_rename, when given,
// is called between the tests for a first run and the rename (tests run
// another run at that moment). The rebuild's lines go to `streams`.
void rebuild_vfs_file(const std::string& vfs_filename, const std::function<void()>& before_backup_rename = {},
                      const console_streams& streams = {});

// The archive named by a command-line argument: the argument up to the
// first ".original". Empty when there is nothing to do: the name does not
// end in ".vfs" (any letter case), or neither it nor its backup exists.
std::optional<std::string> archive_from_argument(std::string_view argument);

// The one line printed when archive_from_argument finds nothing to do,
// with dir the folder that relative names are taken from: that the name is
// no archive name, or the folder looked in for the archive and its backup.
std::string nothing_to_do_notice(std::string_view argument, const std::filesystem::path& dir);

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
