// The first run's backup name as one transaction, on every platform: made
// only of the file that the run read, kept once the new archive is in
// place, undone otherwise. The platform's steps are make_backup_name,
// remove_linked_backup, rename_without_replacing and settle_backup_name.
#include "file_io_platform.h"
#include "file_paths.h"

#include <exception>

namespace vfs {

first_run_backup::first_run_backup(const std::filesystem::path& archive, const std::filesystem::path& backup,
                                   const file_identity& read, bool may_link)
    : archive_(archive), backup_(backup) {
    // The archive's name must still hold the file read: a game updated
    // while the archive was rebuilt put another file there, which the
    // backup must not become.
    const std::optional<file_identity> before = identity_at(archive);
    if (!before) {
        made_ = backup_outcome::source_missing;
        return;
    }
    if (*before != read) {
        // Another run that made the backup meanwhile also put its new
        // archive in place: that is the change to report.
        made_ = path_exists(backup) ? backup_outcome::target_exists : backup_outcome::archive_changed;
        return;
    }
    made_ = make_backup_name(archive, backup, may_link);
    if (made_ != backup_outcome::linked && made_ != backup_outcome::renamed) return;
    pending_ = true;
    // The name made must be of the file read: the archive's name may have
    // changed hands between the look and the making. A new name changes the
    // entry's time, and on some drives (FAT through FUSE) the time of the
    // bytes as well: the file and its size are compared.
    std::optional<file_identity> after;
    try {
        after = identity_at(backup);
    } catch (const std::exception&) {
        after.reset();
    }
    if (!after || !may_be_same_file(*after, read) || after->size != read.size) {
        undo();
        made_ = backup_outcome::archive_changed;
        return;
    }
    if (made_ == backup_outcome::linked) now_ = after;
}

first_run_backup::~first_run_backup() {
    if (pending_) undo();
}

void first_run_backup::commit() noexcept {
    if (!pending_) return;
    settle_backup_name();
    pending_ = false;
}

undo_result first_run_backup::undo() noexcept {
    if (!pending_) return undone_;
    pending_ = false;
    const bool linked = made_ == backup_outcome::linked;
    try {
        if (!identity_at(backup_)) {
            undone_ = {undo_outcome::backup_gone, {}};
        } else if (linked) {
            undone_ = {remove_linked_backup(archive_, backup_) ? undo_outcome::removed : undo_outcome::kept_other_file,
                       {}};
        } else {
            switch (rename_without_replacing(backup_, archive_)) {
                case rename_outcome::renamed: undone_ = {undo_outcome::renamed_back, {}}; break;
                case rename_outcome::target_exists: undone_ = {undo_outcome::name_taken, {}}; break;
                case rename_outcome::source_missing: undone_ = {undo_outcome::backup_gone, {}}; break;
            }
        }
    } catch (const std::exception& e) {
        undone_ = {linked ? undo_outcome::removal_failed : undo_outcome::rename_failed, e.what()};
    }
    settle_backup_name();
    return undone_;
}

}  // namespace vfs
