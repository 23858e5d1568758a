#include "insert_into_vfs.h"

#include <iostream>
#include <new>
#include <span>
#include <system_error>

#include "archive_state.h"
#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "printable_text.h"
#include "rebuild_plan.h"
#include "console_program.h"
#include "progress.h"
#include "replacement_rules.h"
#include "unused_replacements.h"
#include "version.h"
#include "vfs_format.h"
#include "vfs_origin.h"
#include "vfs_rebuild.h"

namespace vfs {

void print_rebuild_event(console_reporter& c, const rebuild_event& e) {
    switch (e.what) {
        case rebuild_event::kind::step:
            erase_progress(c.progress);
            *c.out << printable_text(e.line) << std::endl;
            break;
        case rebuild_event::kind::replacing:
            // Not flushed line by line: a large mod prints a hundred thousand
            // of these, which go out in blocks (a step line, the progress
            // line, a warning and the end of the rebuild flush them).
            erase_progress(c.progress);
            // The line put together in one string that lives from line to
            // line: the path needs no copy of its own, and the stream one
            // write.
            {
                constexpr std::string_view replacing = "Replacing ";
                append_inner_path(c.line.assign(replacing), *e.archive, *e.record);
                if (const std::string_view path = std::string_view(c.line).substr(replacing.size());
                    !is_printable_as_is(path))
                    c.line.replace(replacing.size(), std::string::npos, printable_text(path));
                c.line.push_back('\n');
                c.out->write(c.line.data(), static_cast<std::streamsize>(c.line.size()));
                break;
            }
        case rebuild_event::kind::unsafe_path:
            erase_progress(c.progress);
            *c.out << std::flush;
            *c.err << "insert_into_vfs: " << printable_text(c.archive) << ": warning: file record "
                   << e.record->position_in(*e.archive) << " has the unsafe path \""
                   << printable_text(inner_path(*e.archive, *e.record))
                   << "\"; it is not looked up and is kept as stored" << std::endl;
            break;
        case rebuild_event::kind::bytes_done:
            if (c.progress.label.empty()) {
                c.progress.label = "data block";
                c.progress.out = c.show_progress && error_stream_is_terminal() ? c.err : nullptr;
                c.progress.lines = c.out;
            }
            c.progress.total = e.total;
            report_progress(c.progress, e.done);
            break;
    }
}

namespace {

// Another program (on Windows, typically the game) has the archive open and
// does not let it be renamed or replaced.
constexpr std::string_view archive_in_use =
    "the archive is in use by another program (is the game running? close it and try again)";

// A step of the run that failed: what went wrong (`cause`), and what that
// leaves of the archive when the run has nothing of its own to undo, which
// what() says after it. A first run that made the backup says instead what
// undoing it left, after the cause alone.
struct step_failure : vfs_error {
    step_failure(const std::string& cause, std::string_view unchanged)
        : vfs_error(cause + std::string(unchanged)), cause(cause) {}
    std::string cause;
};

constexpr std::string_view left_as_it_was = "; the archive was left as it was";
constexpr std::string_view nothing_changed = "; nothing was changed";

// What went wrong in a failure, without what it leaves of the archive.
std::string cause_of(const std::exception& e) {
    const auto* step = dynamic_cast<const step_failure*>(&e);
    return step != nullptr ? step->cause : e.what();
}

// The new archive, complete but not yet in the archive's place, and the
// notice of the replacement files that it did not use, printed once it is.
struct new_archive {
    output_file out;
    std::string unused_notice;
    std::optional<file_identity> dated;  // the file once its time was set back, right before it took its place
};

// Writes the new archive from the file that `source` holds open (the
// backup; on a first run the archive itself) into a new file beside the
// archive. The source is closed on return: on Windows an open file cannot
// be renamed or replaced, and on a first run the source becomes the backup.
new_archive build_new_archive(const std::string& vfs_filename, const rebuild_request& request, backup_archive&& source,
                              const console_streams& streams) {
    // The progress line is drawn only on the process's own terminal.
    console_reporter console{vfs_filename, streams.out, streams.err, streams.draw_progress};
    // The lines printed stand before whatever follows, a failure too.
    struct flush_at_end {
        std::ostream* out;
        ~flush_at_end() { out->flush(); }
    } lines_out{streams.out};
    reported_kinds kinds;
    try {
        output_file out = create_output_file(path_from_utf8(vfs_filename));
        backup_archive read = std::move(source);
        // The folders of the replacement folder that the plan listed serve
        // the walk for unused files too.
        folder_listings listed;
        {
            const rebuild_plan plan{group_records(read.records.files),
                                    classify_records(read.records, request.replacement_folder,
                                                     list_folder_compared_as_bytes, &listed)};
            rebuild_vfs(
                read, request, out,
                [&](const rebuild_event& e) {
                    kinds.note(e);
                    print_rebuild_event(console, e);
                },
                &plan);
        }
        std::string notice = notice_after_rebuild(vfs_filename, read.records, kinds.kinds, &listed);
        return {std::move(out), std::move(notice), std::nullopt};
    } catch (const file_write_error& e) {
        // Where only the backup was there, there is no archive to speak of.
        throw step_failure(e.what(), path_exists(path_from_utf8(vfs_filename)) ? left_as_it_was : nothing_changed);
    }
}

// The line of a run that found the archive changed while it rebuilt it.
std::string changed_while_rebuilt(const std::string& vfs_filename) {
    return vfs_filename + " changed while it was rebuilt (was the game updated?)";
}
constexpr std::string_view run_again = "; nothing was changed, run again";

// Puts the new archive in the archive's place, with the permissions of the
// file it replaces (where a first run had to rename the archive away, the
// backup's), when the archive's name still holds what `replaced` says; then
// names the replacement files it did not use. Returns whether it did.
[[nodiscard]] commit_outcome put_new_archive_in_place(new_archive& made, const std::filesystem::path& archive,
                                                      const std::filesystem::path& backup,
                                                      const replaced_file& replaced, const console_streams& streams) {
    commit_outcome done = commit_outcome::committed;
    made.dated = date_back_output_file(made.out, dated_back_seconds);
    try {
        done = commit_output_file(made.out, path_exists(archive) ? archive : backup, replaced);
    } catch (const file_write_error& e) {
        throw step_failure(e.what(), left_as_it_was);
    } catch (const file_in_use_error&) {
        throw step_failure(std::string(archive_in_use), nothing_changed);
    }
    if (done == commit_outcome::committed) *streams.err << made.unused_notice << std::flush;
    return done;
}

// What undoing a failed first run's backup left, as the end of the error
// message.
std::string words_after_undo(const std::string& vfs_filename, const undo_result& undone) {
    const std::string backup_name = "\"" + backup_name_for(vfs_filename) + "\"";
    switch (undone.what) {
        case undo_outcome::nothing_made: return {};
        case undo_outcome::removed:
            return "; the archive was left as it was (the backup " + backup_name + " made by this run was removed)";
        case undo_outcome::kept_other_file:
            return "; the backup " + backup_name + " made by this run stays, since \"" + vfs_filename +
                   "\" is another file now";
        case undo_outcome::renamed_back:
            return "; the archive was left as it was (renamed back from " + backup_name + ")";
        case undo_outcome::name_taken:
            return "; the original archive stays in " + backup_name + ", since something else is at \"" + vfs_filename +
                   "\" now";
        case undo_outcome::backup_gone: return "; the backup " + backup_name + " made by this run is gone";
        case undo_outcome::removal_failed:
            return "; the archive was left as it was, but the backup " + backup_name +
                   " made by this run stays: " + undone.error;
        case undo_outcome::rename_failed: return "; the original archive stays in " + backup_name + ": " + undone.error;
    }
    return {};
}

// The end of the message of a first run that failed once it came to its
// backup: where no backup was made, or the undo left the folder as it was and the run can simply be
// made again, clean_ending; else what the undo left.
std::string ending_after_undo(const std::string& vfs_filename, const undo_result& undone,
                              std::string_view clean_ending) {
    const bool clean = undone.what == undo_outcome::nothing_made || undone.what == undo_outcome::removed ||
                       undone.what == undo_outcome::renamed_back;
    return clean ? std::string(clean_ending) : words_after_undo(vfs_filename, undone);
}

// A file at the backup's name beside the archive that holds claim_mark:
// the claim on the name that a first run on a file system without hard
// links makes just before it renames the archive onto it, left there when
// that run was killed in between. Nothing but such a claim holds the mark
// (an archive begins with "VFS"), so nothing is lost when it goes.
bool is_left_claim(const std::filesystem::path& backup) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::symlink_status(backup, ec);
    if (ec || !std::filesystem::is_regular_file(st)) return false;
    try {
        const input_file f = open_input_file(backup);
        if (f.size() != claim_mark.size()) return false;
        std::string held(claim_mark.size(), '\0');
        read_at(f, 0, std::as_writable_bytes(std::span<char>(held)));
        return held == claim_mark;
    } catch (const std::exception&) {
        return false;
    }
}

// Refuses a backup beside the archive that cannot be the archive's
// original: the archive's own file reached through a symbolic link (the
// rebuild would remove the file that the link leads to), and an empty file.
// A marked claim that a killed first run left is removed: the first run is
// made again. Two names of one file without a link among them are what a
// first run killed between the backup and the new archive leaves: the
// rebuild replaces the archive's name only, and the file stays under the
// backup's.
void settle_backup_beside(const std::string& vfs_filename, const std::filesystem::path& archive,
                          const std::filesystem::path& backup) {
    const std::string backup_name = backup_name_for(vfs_filename);
    const std::optional<file_identity> a = identity_at(archive), b = identity_at(backup);
    if (!a || !b) return;
    std::error_code ec;
    const bool through_link = std::filesystem::is_symlink(backup, ec) || std::filesystem::is_symlink(archive, ec);
    if (same_file(*a, *b) && through_link)
        throw vfs_error("\"" + backup_name + "\" is \"" + vfs_filename +
                        "\" itself through a link, not a copy of the original; nothing was changed. "
                        "Replace the link with a copy of the untouched archive; or, if \"" +
                        vfs_filename + "\" is untouched, delete the link \"" + backup_name + "\" and run again");
    if (is_left_claim(backup)) {
        std::filesystem::remove(backup, ec);
        if (ec)
            throw vfs_error("cannot remove the claim \"" + backup_name + "\" that an interrupted run left (" +
                            ec.message() + "); nothing was changed");
        return;
    }
    if (b->size == 0)
        throw vfs_error("the backup \"" + backup_name +
                        "\" is empty, so it holds no original; nothing was changed. If \"" + vfs_filename +
                        "\" is the game's untouched archive, delete \"" + backup_name +
                        "\" and run again; if not, restore the game's files first (for instance through its "
                        "launcher's check of the files)");
}

// An archive's first run: the archive itself is rebuilt into a new file;
// only then does it get its backup name (first_run_backup), and the new
// archive takes its place at once. A failed or interrupted rebuild leaves
// no backup behind; a failure after the backup's making undoes it. The
// backup is made only of the file that was read, and the new archive
// replaces nothing else.
void rebuild_first_time(const std::string& vfs_filename, const std::filesystem::path& archive,
                        const std::filesystem::path& backup, const run_hook& at_moment, const console_streams& streams,
                        bool link_backup) {
    const rebuild_request request = first_run_request_for(vfs_filename);
    backup_archive source = read_source(request);
    const std::optional<file_identity> read = identity_of(source.file);
    new_archive made_archive = build_new_archive(vfs_filename, request, std::move(source), streams);
    if (at_moment) at_moment(run_moment::before_backup);
    // The game may have opened the archive while it was rebuilt.
    if (held_by_another_program(archive)) throw step_failure(std::string(archive_in_use), nothing_changed);
    std::optional<first_run_backup> made;
    try {
        made.emplace(archive, backup, read.value_or(file_identity{}), link_backup);
    } catch (const file_in_use_error&) {
        throw step_failure(std::string(archive_in_use), nothing_changed);
    }
    switch (made->outcome()) {
        case backup_outcome::linked:
        case backup_outcome::renamed: break;
        case backup_outcome::target_exists:
            throw vfs_error("another run made the backup \"" + backup_name_for(vfs_filename) +
                            "\" while this one rebuilt the archive; nothing was changed by this run, run again");
        case backup_outcome::source_missing:
            throw vfs_error("the archive was removed while it was rebuilt; nothing was changed");
        case backup_outcome::archive_changed:
            throw vfs_error(changed_while_rebuilt(vfs_filename) +
                            ending_after_undo(vfs_filename, made->undo(), run_again));
    }
    commit_outcome done = commit_outcome::target_changed;
    try {
        if (at_moment) at_moment(run_moment::after_backup);
        done = put_new_archive_in_place(made_archive, archive, backup, {true, made->archive_now()}, streams);
    } catch (const std::exception& e) {
        // A failed first run leaves the folder as it found it.
        throw vfs_error(cause_of(e) + words_after_undo(vfs_filename, made->undo()));
    }
    if (done != commit_outcome::committed)
        throw vfs_error(changed_while_rebuilt(vfs_filename) + ending_after_undo(vfs_filename, made->undo(), run_again));
    made->commit();
    if (at_moment) at_moment(run_moment::after_replacing);
    keep_what_was_put_in_place(archive, backup, made_archive.dated);
}

}  // namespace

void refuse_unless_rebuildable(const std::string& vfs_filename, const origin_finding& finding) {
    if (may_rebuild_over(finding)) return;
    const std::string backup_name = backup_name_for(vfs_filename);
    const std::string found = finding.origin == archive_origin::unreadable
                                  ? vfs_filename + " cannot be read to check that it was built from " + backup_name +
                                        " (" + finding.difference + ")"
                                  : vfs_filename + " was not built from " + backup_name + " (was the game updated? " +
                                        finding.difference + ")";
    throw vfs_error(found + "; nothing was changed. If the game was not updated, delete " + vfs_filename +
                    " and run again: it is rebuilt from " + backup_name + ". To mod an updated game, delete " +
                    backup_name + " and run again.");
}

void rebuild_vfs_file(const std::string& vfs_filename, const run_hook& at_moment, const console_streams& streams,
                      bool link_backup) {
    const std::filesystem::path archive = path_from_utf8(vfs_filename);
    const std::filesystem::path backup = path_from_utf8(backup_name_for(vfs_filename));
    const bool archive_exists = path_exists(archive);
    // The backup's making, and later the new archive, would replace a file
    // that the user may not write as if it were not protected.
    if (archive_exists)
        if (const std::string refusal = write_refusal(archive); !refusal.empty())
            throw vfs_error("the archive may not be written (" + refusal + "); nothing was changed");
    if (archive_exists && held_by_another_program(archive))
        throw vfs_error(std::string(archive_in_use) + "; nothing was changed");
    if (archive_exists) settle_backup_beside(vfs_filename, archive, backup);
    if (archive_exists && !path_exists(backup))
        return rebuild_first_time(vfs_filename, archive, backup, at_moment, streams, link_backup);

    // Rebuilding from the backup replaces whatever the archive is; an
    // archive that no rebuild of this backup gives (a game update) stays.
    // The archive's records are summed up before the backup's are read,
    // so that memory holds one archive's records at a time, and the
    // backup is read once, for the check and the rebuild. The file that
    // the check read is the one the new archive replaces, or none.
    const std::optional<file_identity> checked = identity_at(archive);
    std::optional<archive_summary> summary;
    if (archive_exists) {
        archive_reading reading = summarize_archive(archive);
        refuse_unless_rebuildable(vfs_filename, reading.finding);
        if (reading.summary && identity_of(reading.summary->file) != checked)
            throw vfs_error(changed_while_rebuilt(vfs_filename) + std::string(run_again));
        summary = std::move(reading.summary);
    }
    backup_archive backup_read = read_source(request_for(vfs_filename));
    if (summary)
        refuse_unless_rebuildable(vfs_filename, compare_with_backup(*summary, backup_read.file, backup_read.records,
                                                                    {!left_as_kept(archive, checked, backup_read.file),
                                                                     request_for(vfs_filename).replacement_folder}));
    summary.reset();
    new_archive made_archive =
        build_new_archive(vfs_filename, request_for(vfs_filename), std::move(backup_read), streams);
    if (at_moment) at_moment(run_moment::before_replacing);
    if (put_new_archive_in_place(made_archive, archive, backup, {true, checked}, streams) != commit_outcome::committed)
        throw vfs_error(changed_while_rebuilt(vfs_filename) + std::string(run_again));
    if (at_moment) at_moment(run_moment::after_replacing);
    keep_what_was_put_in_place(archive, backup, made_archive.dated);
}

int run_insert_into_vfs(int argc, char** argv) { return run_insert_into_vfs(argc, argv, executable_path, {}); }

namespace {

// The command line: the argument, or none without one (batch mode).
// Returns the exit status when the run ends here (the help, a usage error).
std::optional<int> parse_command_line(int argc, char** argv, std::optional<std::string>& argument, std::ostream& out,
                                      std::ostream& err) {
    if (argc > 1) {
        const one_argument_command command{
            "insert_into_vfs",
            "insert_into_vfs " VFS_VERSION "\n"
            "Rebuilds a VFS3 archive from its backup (the archive name + \".original\"), storing the\n"
            "files found in the folder named after the archive in place of the archived ones.",
            "vfs_filename",
            "Name of vfs file to rebuild (required).",
            true,
            "vfs_filename may be left out: then every archive in the folder that holds the tool\n"
            "(each name ending in \".vfs\" or \".vfs.original\") is rebuilt, one after the other.\n"
            "A name is taken relative to the folder that holds the tool, not to the current folder;\n"
            "a full path names an archive anywhere.",
            "{} files were given at once; nothing was rebuilt. Drop (or name) one archive at a time, or "
            "none: a double-click rebuilds every archive in the tool's folder"};
        argument.emplace();
        return parse_one_argument(command, argc, argv, *argument, out, err);
    }
    return std::nullopt;
}

// Makes the folder that holds the tool the current folder, and returns it;
// says on err why it cannot, and returns nothing then.
std::optional<std::filesystem::path> enter_tool_folder(std::filesystem::path (*find_executable)(), std::ostream& err) {
    std::filesystem::path dir;
    try {
        dir = find_executable().parent_path();
    } catch (const std::exception& e) {
        err << printable_text("insert_into_vfs: cannot find the tool's own folder: " + std::string(e.what()))
            << std::endl;
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::current_path(dir, ec);
    if (ec) {
        err << printable_text("insert_into_vfs: cannot enter the tool's folder \"" + path_to_utf8(dir) +
                              "\": " + ec.message())
            << std::endl;
        return std::nullopt;
    }
    return dir;
}

int run_rebuilds(int argc, char** argv, std::filesystem::path (*find_executable)(), const console_streams& streams) {
    std::ostream& out = *streams.out;
    std::ostream& err = *streams.err;
    // The command line first: the help and usage errors need nothing else.
    std::optional<std::string> argument;
    if (const std::optional<int> status = parse_command_line(argc, argv, argument, out, err)) return *status;

    // Every relative name (the argument, the listing, archives, backups and
    // replacement folders) is taken from the folder that holds the tool.
    const std::optional<std::filesystem::path> tool_folder = enter_tool_folder(find_executable, err);
    if (!tool_folder) return 1;
    const std::filesystem::path& dir = *tool_folder;

    std::vector<std::string> archives;
    if (argument) {
        if (std::optional<std::string> name = archive_from_argument(*argument)) {
            archives.push_back(std::move(*name));
        } else {
            err << printable_text(nothing_to_do_notice(*argument, dir)) << std::endl;
            return 0;
        }
    } else {
        archives = list_batch_archives(".");
        if (archives.empty()) {
            err << printable_text(no_archive_notice(dir)) << std::endl;
            return 0;
        }
    }

    for (size_t k = 0; k < archives.size(); ++k) {
        try {
            rebuild_vfs_file(archives[k], {}, streams);
        } catch (...) {
            out.flush();
            print_failure(err, "insert_into_vfs", archives[k], current_failure_words());
            if (k + 1 < archives.size()) err << printable_text(not_rebuilt_notice(archives, k + 1)) << std::endl;
            return 1;
        }
    }
    return 0;
}

}  // namespace

int run_insert_into_vfs(int argc, char** argv, std::filesystem::path (*find_executable)(),
                        const console_streams& streams) {
    // The progress lines are the run's record: a run whose lines were lost
    // (standard output on a full disk) does not end as a success.
    return finish_output("insert_into_vfs", run_rebuilds(argc, argv, find_executable, streams), *streams.out,
                         *streams.err);
}

}  // namespace vfs
