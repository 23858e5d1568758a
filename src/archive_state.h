// What a run keeps of the archive it put in place: the archive's identity
// (device, file number, size, modification and change time) and the
// backup's, and when they were taken, in a small hidden file beside the
// backup. A later run that finds both files as they were kept, and the
// archive's time well before the moment it was kept, knows the archive for
// its own unchanged output and need not read its stored data to tell it
// from a game update; any other archive is compared byte for byte. The
// file is a shortcut, never a source of truth: deleting it is harmless, and
// one that is missing, damaged or from another tool only makes the next
// check read more.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "input_file.h"

namespace vfs {

struct archive_state {
    file_identity archive;
    file_identity backup;
    int64_t recorded = 0;  // in the units of file_identity's times
    bool operator==(const archive_state&) const = default;
};

// The file that keeps it, beside the backup: "dir/.data.vfs.insert_into_vfs-state"
// for "dir/data.vfs.original". The leading dot keeps it out of batch
// listings and hides it on POSIX systems; it is outside the replacement
// folder and never matches a temporary file's name.
std::filesystem::path state_file_for(const std::filesystem::path& archive);

// The text of the file: a first line that marks it, then one line per
// field. decode gives std::nullopt for anything but such a text, whole.
std::string encode_archive_state(const archive_state& state);
std::optional<archive_state> decode_archive_state(std::string_view text);

// Writes the state under a temporary name beside the file and renames it
// into place. A failure leaves no partial file and is not reported: the
// next run then compares the stored data.
void keep_archive_state(const std::filesystem::path& state_file, const archive_state& state) noexcept;

// The state kept in the file; std::nullopt when it is missing or cannot be
// read or decoded.
std::optional<archive_state> read_archive_state(const std::filesystem::path& state_file) noexcept;

// The time within which a change of a file may keep its modification time:
// FAT keeps times in steps of two seconds.
inline constexpr int64_t time_granularity = 2 * file_time_per_second;

// Whether the archive and the backup as they are now are what `kept` says
// the run left, and the archive's modification time lies far enough before
// the moment it was kept that no later write could have kept that time.
bool is_kept_output(const std::optional<archive_state>& kept, const file_identity& archive,
                    const file_identity& backup);

// How long before a run's end the new archive's modification time is set
// (date_back_output_file): longer than FAT's two-second steps, so that the
// state kept right after is never racily close to it.
inline constexpr int dated_back_seconds = 5;

// Keeps the state of `archive` and its backup after a run put the file
// `made` (as it was right before it took the name) in place, when the name
// still holds that file; nothing otherwise, and never a failure.
void keep_what_was_put_in_place(const std::filesystem::path& archive, const std::filesystem::path& backup,
                                const std::optional<file_identity>& made) noexcept;

// Whether the archive that the check read (`checked`, at `archive`) and the
// backup open as `backup` are as the last run left them, by the state it
// kept: the archive's stored data need not be read then.
bool left_as_kept(const std::filesystem::path& archive, const std::optional<file_identity>& checked,
                  const input_file& backup);

}  // namespace vfs
