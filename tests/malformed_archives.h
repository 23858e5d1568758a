// Archives that are damaged in one way each, with the message that names the
// damage: one table for every level that reads an archive (the reader, the
// rebuild, list_vfs, and the real executables).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vfs_test {

// Where the damage is found.
enum class found_by {
    magic,           // the file does not begin with "VFS3"
    reader,          // reading the header, the records, the tables or the names
    rebuild,         // the rebuild, in the records the reader took: the message names the record
    rebuild_damage,  // the rebuild, in the records as a whole: the message names the backup damaged
};

struct malformed_archive {
    const char* what;
    // The archive's bytes, made when a test needs them: some take MiBs.
    std::function<std::vector<std::byte>()> bytes;
    found_by by;
    // The reader's or the rebuild's own words, without what the programs
    // add around them (the backup's name, "is damaged: "); "{backup}"
    // stands for the file as each program names it.
    std::string message;
    // What the rebuild printed before it stopped.
    std::string printed = {};
    // One row of each kind of damage also runs on the real executables.
    bool on_executable = false;
    // list_vfs finds it too; it does not measure what a rebuild would copy.
    bool listed = true;
};

std::vector<malformed_archive> malformed_archives();

// The message of the rebuild of `archive` from this backup (and so of the
// tool, after "insert_into_vfs: <archive>: "): the tool names the backup,
// whose bytes are at fault.
std::string rebuild_message(const malformed_archive& m, std::string_view archive);

// The message of a first run, which reads the archive itself ("the
// archive" where a later run names the backup).
std::string first_run_message(const malformed_archive& m);

// The message with the file read named as `file` ("archive", or
// "backup \"data.vfs.original\"").
std::string message_naming(const malformed_archive& m, const std::string& file);

// list_vfs's message for this file read as a backup (after "list_vfs:
// <file>: "), which names the file in its prefix; empty when list_vfs lists
// it without a fault.
std::string listing_message(const malformed_archive& m);

}  // namespace vfs_test
