// Helpers shared by the tests: scratch folders, whole-file reads and
// writes, and running the real executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vfs_rebuild.h"

namespace vfs_test {

// A fresh folder, removed with everything in it when the object goes.
struct temp_dir {
    std::filesystem::path path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    // name is UTF-8 text, on every host.
    std::filesystem::path operator/(const std::string& name) const;
};

void write_file(const std::filesystem::path& path, const std::string& content);
void write_file(const std::filesystem::path& path, const std::vector<std::byte>& content);
// The whole file in one read (archives in the tests are up to tens of MiB).
std::string read_file(const std::filesystem::path& path);

// n bytes that differ from seed to seed and from position to position.
std::string byte_pattern(size_t n, uint32_t seed);

// The names in a folder, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

// The unfinished files that runs leave in a folder (named with
// vfs::temp_file_marker), sorted.
std::vector<std::string> temp_files_in(const std::filesystem::path& dir);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// Exactly one line, ended by a line feed: what the tool prints for a failure.
bool is_one_line(const std::string& text);

// A build with AddressSanitizer, whose runtime reads /proc itself and
// reserves far more address space than any limit a test sets.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif
#else
inline constexpr bool sanitized_build = false;
#endif

// The progress lines of a rebuild, as the tool prints them.
inline const std::string blob_line = "Rebuilding binary blob while replacing files, this takes some time...\n";
inline const std::string tables_line = "Rebuilding file tables...\n";

// What the tool prints while it rebuilds one archive, with `replacing` (its
// "Replacing ..." lines) in between.
std::string lines_for(const std::string& name, const std::string& replacing = "");

// A command line as a program's entry point gets it: argc, and argv
// pointing into words, with a null pointer at the end.
struct command_line {
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit command_line(std::vector<std::string> all);
    command_line(const command_line&) = delete;
    command_line& operator=(const command_line&) = delete;
    int argc() const { return static_cast<int>(words.size()); }
};

// A rebuild from backup bytes held in memory, as the tool makes it for the
// archive named `archive` (replacement files are looked up beside that
// name): the new image, and what the rebuild reported, printed as the tool
// prints it; or the message it stopped with.
struct rebuild_output {
    std::string image;
    std::string out;
    std::string err;
    std::string error;  // empty when the rebuild succeeded
};
rebuild_output rebuild_in_memory(const std::vector<std::byte>& backup, const std::string& archive);

// The new image that the rebuild makes from backup bytes held in memory, for
// the archive named `archive`, through the rebuild's one way in.
std::vector<std::byte> rebuild_image(std::span<const std::byte> backup, const std::string& archive,
                                     const vfs::rebuild_reporter& report = {});

struct run_result {
    int status = -1;  // exit status; -1 when the process did not exit normally
    int signal = 0;   // the signal that ended the process, if one did
    std::string out;
    std::string err;
};

// Calls `start` (one attempt to start a program) up to five times, a
// moment apart, until one succeeds: under Wine a start fails now and then
// while many programs start at once (seen in a whole run of the Windows
// suite), while a program that cannot start fails every time. Whether one
// succeeded.
bool started_within_tries(const std::function<bool()>& start);

// Runs program with args, in the folder cwd, with no standard input.
run_result run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd);

// Copies the tool into dir (it works on the archives beside itself) and
// runs it there with args.
run_result run_tool_in(const std::filesystem::path& dir, const std::vector<std::string>& args = {});

// Runs list_vfs with args in the folder cwd.
run_result run_list_vfs_in(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// What a successful run keeps beside the backup of `archive` (in dir),
// recorded for the archive and backup there now, as if the run had put the
// archive in place some time ago: the next run takes the archive for its
// own unchanged output without reading its stored data.
void keep_state_as_a_run_would(const std::filesystem::path& archive);

// A folder that has been through one successful run: data.vfs.original is
// the backup, data.vfs the image of that run (with old_replacement at
// data/sub/f0.bin), and data/sub/f0.bin now holds new_replacement, which the
// next run stores. Both images come from complete runs of the tool itself.
struct second_run {
    temp_dir dir;
    std::string backup;
    std::string old_image;
    std::string new_image;

    second_run(const std::string& backup_bytes, const std::string& old_replacement, const std::string& new_replacement);
    // Puts the backup and the old image back, with what the run that
    // wrote it keeps.
    void reset();
    // Expects the backup intact and the archive as before; with `or_new`,
    // the complete new image counts as well.
    void expect_intact(bool or_new, const std::string& context);
};

// How run_program_with sets up and ends the child (POSIX hosts only).
struct run_options {
    // RLIMIT_FSIZE for the child, with SIGXFSZ ignored so that a write past
    // the limit fails with EFBIG instead of killing the process.
    std::optional<uint64_t> file_size_limit;
    // Kill the child this long after the start, or after `kill_trigger`
    // first returns true (polled while the child runs); never when the
    // child ends first.
    std::optional<std::chrono::microseconds> kill_after;
    std::function<bool()> kill_trigger;
    int kill_signal = 9;  // SIGKILL; any other signal the tool may catch
    // Run the child as this user and group id (the test must be root).
    std::optional<unsigned> user;
    // The child sees an empty /proc, in a mount namespace of its own (the
    // test must be root). It ends with status 124 when that cannot be set up.
    bool without_proc = false;
    // The child's standard output goes to this existing file or device
    // (/dev/full, which takes no byte) instead of to run_result::out.
    std::optional<std::filesystem::path> standard_output;
    // The child starts with these of its descriptors 0, 1 and 2 closed, as a
    // launcher that runs a program with ">&-" leaves them.
    std::vector<int> closed_descriptors;
};

// run_program with the set-up and the kill timer of options.
run_result run_program_with(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const std::filesystem::path& cwd, const run_options& options);

// run_tool_in with the set-up and the kill timer of options.
run_result run_tool_in_with(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const run_options& options);

// Runs body in a child process of this one (fork, POSIX hosts) and waits
// for it: the child exits with the status that body returns (1 when it
// throws), unless a signal ends it first, as one that body raises at the
// moment a test wants to see handled.
run_result run_in_child(const std::function<int()>& body);

// Records as the reader gives them for these (folder path, file name)
// pairs, in this order: each distinct path a folder of its own, names in
// the parsed archive's buffer. Only names and folders are set.
vfs::parsed_vfs records_named(const std::vector<std::pair<std::string, std::string>>& names);

}  // namespace vfs_test
