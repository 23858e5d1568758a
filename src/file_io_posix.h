// What the POSIX side's files (file_io_posix_*.cpp) share: the error text
// of a failed call, the open that retries when a signal interrupts it, and
// the steps that the signal handler and the ordinary code both take. Not
// for use outside the file layer.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "input_file.h"

namespace vfs {

template <class error = std::runtime_error>
[[noreturn]] void throw_errno(const std::string& what, int err) {
    throw error(what + ": " + std::generic_category().message(err));
}

// open() with O_CLOEXEC, tried again when a signal interrupts it.
int open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The folder that holds target ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& target);

// The identity of what a stat call found.
file_identity identity_from(const struct stat& st);

// The same for what fstat found of the open file fd (or, where fd is -1,
// stat of path): without the file's number on file systems that may give a
// file another number between two looks (those through FUSE).
file_identity lasting_identity(const struct stat& st, int fd, const char* path);

// The errors of a file system that has no hard links (FAT, exFAT, and
// those reached through FUSE), or of a file that has as many as it may.
bool no_hard_links(int err);

// The steps of an undo, in the form a signal handler may take as well as
// ordinary code: only calls that are safe in a handler, names as C strings,
// results as error numbers.

// Removes the name `second` while it names the same file as `first` (the
// names themselves, links not followed). 0 when removed; EXDEV when the two
// are different files by now (or `first` is gone), and `second` stays;
// another error number when `second` cannot be looked up or removed.
int remove_second_name(const char* first, const char* second);

// Renames from to to in one step unless something is at to, never
// replacing it: a rename that refuses to replace where the file system has
// one, a hard link and the removal of the old name where it has those,
// and a rename onto an exclusive claim of the new name (a file holding
// claim_mark) where it has neither. 0 when renamed; EEXIST when something
// is at to; ENOENT when nothing is at from; another error number on any
// other failure, with *claim_failed set when the claim could not be made.
int rename_no_replace(const char* from, const char* to, bool* claim_failed);

// The signal side (file_io_posix_signals.cpp). SIGINT, SIGTERM and SIGHUP
// end the process as they would have, after the steps registered here: the
// temporary file removed, and the backup's making undone.

// Registers the temporary name for removal, while the name is still the
// file with identity `file` (device and file id); an empty name: nothing to
// remove.
void set_pending_temp(const std::filesystem::path& temp, const file_identity& file = {});

// What a first run's backup needs undone, for the handler: a second name to
// remove while it is still the archive's file, or the archive renamed away,
// to rename back without replacing anything.
enum class pending_backup_kind { none, linked, renamed };
void set_pending_backup(const std::filesystem::path& archive, const std::filesystem::path& backup,
                        pending_backup_kind kind);

// Holds SIGINT, SIGTERM and SIGHUP back while it lives, so that a step and
// its registration count as one: a signal in between is handled afterwards.
// Sets the handlers first.
class signals_held {
public:
    signals_held();
    ~signals_held();
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t old_{};
};

}  // namespace vfs
