#include "insert_into_vfs.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <new>
#include <system_error>


#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "printable_text.h"
#include "console_program.h"
#include "progress.h"
#include "replacement_rules.h"
#include "unused_replacements.h"
#include "version.h"
#include "vfs_format.h"
#include "vfs_origin.h"
#include "vfs_rebuild.h"

namespace vfs {

namespace {

constexpr std::string_view archive_suffix = ".vfs";

char fold_case(char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); }

bool equal_text(std::string_view a, std::string_view b, bool ignore_case) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return ignore_case ? fold_case(x) == fold_case(y) : x == y;
           });
}

bool ends_with(std::string_view name, std::string_view suffix, bool ignore_case) {
    return name.size() >= suffix.size() && equal_text(name.substr(name.size() - suffix.size()), suffix, ignore_case);
}

// The name up to the first ".original"; the whole name when there is none.
std::string_view cut_backup_suffix(std::string_view name, bool ignore_case) {
    if (!ignore_case) return name.substr(0, name.find(backup_suffix));
    for (size_t k = 0; k + backup_suffix.size() <= name.size(); ++k)
        if (equal_text(name.substr(k, backup_suffix.size()), backup_suffix, true)) return name.substr(0, k);
    return name;
}

bool is_archive_name(std::string_view name) { return ends_with(name, archive_suffix, true); }

}  // namespace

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
            *c.out << "Replacing " << printable_text(inner_path(*e.archive, *e.record)) << '\n';
            break;
        case rebuild_event::kind::unsafe_path:
            erase_progress(c.progress);
            *c.out << std::flush;
            *c.err << "insert_into_vfs: " << printable_text(c.archive) << ": warning: file record "
                   << e.record->i(*e.archive) << " has the unsafe path \""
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

// A step of the run that failed, in the words that the run ends with: what
// went wrong, said where it went wrong, and what that leaves of the archive
// when the run has nothing of its own to undo. A first run that made the
// backup says instead what undoing it left.
struct step_failure : vfs_error {
    step_failure(const std::string& what, std::string_view unchanged) : vfs_error(what), unchanged(unchanged) {}
    std::string unchanged;
};

constexpr std::string_view left_as_it_was = "; the archive was left as it was";
constexpr std::string_view nothing_changed = "; nothing was changed";

// Rethrows the failure being handled as the run ends with it when nothing
// of the run needs undoing. Call only inside a catch block.
[[noreturn]] void rethrow_unchanged() {
    try {
        throw;
    } catch (const step_failure& f) {
        throw vfs_error(std::string(f.what()) + f.unchanged);
    }
}

// The new archive, complete but not yet in the archive's place, and the
// notice of the replacement files that it did not use, printed once it is.
struct new_archive {
    output_file out;
    std::string unused_notice;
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
        rebuild_vfs(read, request, out, [&](const rebuild_event& e) {
            kinds.note(e);
            print_rebuild_event(console, e);
        });
        std::string notice = notice_after_rebuild(vfs_filename, read.records, kinds.kinds);
        return {std::move(out), std::move(notice)};
    } catch (const file_write_error& e) {
        throw step_failure(e.what(), left_as_it_was);
    }
}

// Puts the new archive in the archive's place, with the permissions of the
// file it replaces (where a first run had to rename the archive away, the
// backup's); then names the replacement files it did not use.
void put_new_archive_in_place(new_archive& made, const std::filesystem::path& archive,
                              const std::filesystem::path& backup, const console_streams& streams) {
    try {
        commit_output_file(made.out, path_exists(archive) ? archive : backup);
    } catch (const file_write_error& e) {
        throw step_failure(e.what(), left_as_it_was);
    } catch (const file_in_use_error&) {
        throw step_failure(std::string(archive_in_use), nothing_changed);
    }
    *streams.err << made.unused_notice << std::flush;
}

// Renames the backup that a failed first run made back to the archive's
// name, never over anything that is there by now, and returns what the
// folder holds afterwards as the end of the error message.
std::string put_backup_back(const std::string& vfs_filename, const std::filesystem::path& archive,
                            const std::filesystem::path& backup) {
    const std::string backup_name = "\"" + backup_name_for(vfs_filename) + "\"";
    try {
        switch (rename_without_replacing(backup, archive)) {
            case rename_outcome::renamed:
                return "; the archive was left as it was (renamed back from " + backup_name + ")";
            case rename_outcome::target_exists:
                return "; the original archive stays in " + backup_name + ", since something else is at \"" +
                       vfs_filename + "\" now";
            case rename_outcome::source_missing: return "; the backup " + backup_name + " made by this run is gone";
        }
    } catch (const std::exception& e) {
        return "; the original archive stays in " + backup_name + ": " + e.what();
    }
    return {};
}

// Removes the backup name that a failed first run gave the archive, and
// returns what the folder holds afterwards as the end of the error message.
std::string remove_backup_name(const std::string& vfs_filename, const std::filesystem::path& archive,
                               const std::filesystem::path& backup) {
    const std::string backup_name = "\"" + backup_name_for(vfs_filename) + "\"";
    try {
        if (remove_linked_backup(archive, backup))
            return "; the archive was left as it was (the backup " + backup_name + " made by this run was removed)";
        return "; the backup " + backup_name + " made by this run stays, since \"" + vfs_filename +
               "\" is another file now";
    } catch (const std::exception& e) {
        return "; the archive was left as it was, but the backup " + backup_name +
               " made by this run stays: " + e.what();
    }
}

// An empty file at the backup's name beside the archive: the claim on the
// name that a first run on a file system without hard links makes just
// before it renames the archive onto it, left there when that run was
// killed in between. No backup is ever empty (an archive begins with
// "VFS3"), so nothing is lost when it goes.
bool is_left_claim(const std::filesystem::path& backup) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::symlink_status(backup, ec);
    if (ec || !std::filesystem::is_regular_file(st)) return false;
    const uintmax_t size = std::filesystem::file_size(backup, ec);
    return !ec && size == 0;
}

// An archive's first run: the archive itself is rebuilt into a new file;
// only then does it get its backup name (a second name, or where the file
// system has none, a rename onto an exclusive claim of the name), and the
// new archive takes its place at once. A failed or interrupted rebuild
// leaves no backup behind; a failure after the backup's making removes it.
void rebuild_first_time(const std::string& vfs_filename, const std::filesystem::path& archive,
                        const std::filesystem::path& backup, const first_run_hook& at_moment,
                        const console_streams& streams, bool link_backup) {
    const rebuild_request request = first_run_request_for(vfs_filename);
    backup_outcome made = backup_outcome::target_exists;
    try {
        new_archive made_archive = build_new_archive(vfs_filename, request, read_source(request), streams);
        if (at_moment) at_moment(first_run_moment::before_backup);
        // The game may have opened the archive while it was rebuilt.
        if (held_by_another_program(archive)) throw step_failure(std::string(archive_in_use), nothing_changed);
        try {
            made = make_backup_name(archive, backup, link_backup);
        } catch (const file_in_use_error&) {
            throw step_failure(std::string(archive_in_use), nothing_changed);
        }
        if (made == backup_outcome::target_exists)
            throw vfs_error("another run made the backup \"" + backup_name_for(vfs_filename) +
                            "\" while this one rebuilt the archive; nothing was changed by this run, run again");
        if (made == backup_outcome::source_missing)
            throw vfs_error("the archive was removed while it was rebuilt; nothing was changed");
        if (at_moment) at_moment(first_run_moment::after_backup);
        put_new_archive_in_place(made_archive, archive, backup, streams);
        settle_backup_name();
    } catch (...) {
        if (made != backup_outcome::linked && made != backup_outcome::renamed) rethrow_unchanged();
        // A failed first run leaves the folder as it found it.
        const std::string what = current_failure_words();
        const std::string folder_now = made == backup_outcome::linked
                                           ? remove_backup_name(vfs_filename, archive, backup)
                                           : put_backup_back(vfs_filename, archive, backup);
        settle_backup_name();
        throw vfs_error(what + folder_now);
    }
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

void rebuild_vfs_file(const std::string& vfs_filename, const first_run_hook& at_moment, const console_streams& streams,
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
    if (archive_exists && is_left_claim(backup)) {
        std::error_code ec;
        std::filesystem::remove(backup, ec);
        if (ec)
            throw vfs_error("cannot remove the empty \"" + backup_name_for(vfs_filename) +
                            "\" that an interrupted run left (" + ec.message() + "); nothing was changed");
    }
    if (archive_exists && !path_exists(backup))
        return rebuild_first_time(vfs_filename, archive, backup, at_moment, streams, link_backup);

    try {
        // Rebuilding from the backup replaces whatever the archive is; an
        // archive that no rebuild of this backup gives (a game update) stays.
        // The archive's records are summed up before the backup's are read,
        // so that memory holds one archive's records at a time, and the
        // backup is read once, for the check and the rebuild.
        std::optional<archive_summary> summary;
        if (archive_exists) {
            archive_reading reading = summarize_archive(archive);
            refuse_unless_rebuildable(vfs_filename, reading.finding);
            summary = std::move(reading.summary);
        }
        backup_archive backup_read = read_source(request_for(vfs_filename));
        if (summary)
            refuse_unless_rebuildable(vfs_filename,
                                      compare_with_backup(*summary, backup_read.file, backup_read.records));
        summary.reset();
        new_archive made_archive =
            build_new_archive(vfs_filename, request_for(vfs_filename), std::move(backup_read), streams);
        put_new_archive_in_place(made_archive, archive, backup, streams);
    } catch (...) {
        rethrow_unchanged();
    }
}

namespace {

// The argument up to the first ".original" in its last component: a folder
// on the way (a game kept in "Game.original") is part of the name.
std::string cut_argument(std::string_view argument) {
    const std::string_view separators = host_uses_windows_rules ? "/\\" : "/";
    const size_t last = argument.find_last_of(separators);
    const size_t file = last == std::string_view::npos ? 0 : last + 1;
    return std::string(argument.substr(0, file)) + std::string(cut_backup_suffix(argument.substr(file), false));
}

}  // namespace

std::optional<std::string> archive_from_argument(std::string_view argument) {
    const std::string name = cut_argument(argument);
    if (!is_archive_name(name)) return std::nullopt;
    if (!path_exists(path_from_utf8(name)) && !path_exists(path_from_utf8(backup_name_for(name)))) return std::nullopt;
    return name;
}

std::string nothing_to_do_notice(std::string_view argument, const std::filesystem::path& dir) {
    const std::string prefix = "insert_into_vfs: nothing to do: ";
    const std::string name = cut_argument(argument);
    const auto quote = [](std::string_view text) {
        std::string quoted = "\"";
        return quoted.append(text).append("\"");
    };
    if (name.size() != argument.size() && !is_archive_name(name))
        return prefix + quote(argument) + " is taken for the backup of " + quote(name) +
               ", which is no archive (a name ending in \".vfs\")";
    if (!is_archive_name(name))
        return prefix + quote(argument) + " is neither an archive (a name ending in \".vfs\") nor its backup (\".vfs" +
               std::string(backup_suffix) + "\")";
    std::filesystem::path archive = dir / path_from_utf8(name);
    archive.make_preferred();
    const std::string file = path_to_utf8(archive.filename());
    return prefix + "no " + quote(file) + " or " + quote(backup_name_for(file)) + " in " +
           quote(path_to_utf8(archive.parent_path()));
}

std::string no_archive_notice(const std::filesystem::path& dir) {
    return "insert_into_vfs: nothing to do: no archive (a name ending in \".vfs\" or \".vfs" +
           std::string(backup_suffix) + "\") in \"" + path_to_utf8(dir) + "\"";
}

std::string not_rebuilt_notice(const std::vector<std::string>& archives, size_t first) {
    std::string line = "insert_into_vfs: the run stopped there; not rebuilt: ";
    for (size_t k = first; k < archives.size(); ++k) line += (k == first ? "" : ", ") + archives[k];
    return line;
}

std::vector<std::string> select_batch_archives(const std::vector<std::string>& entry_names, bool ignore_case) {
    struct candidate {
        std::string name;
        bool listed_as_archive;
        std::string key = {};  // equal for names that count as one
    };
    std::vector<candidate> found;
    for (const std::string& name : entry_names) {
        if (name.starts_with('.')) continue;
        if (ends_with(name, archive_suffix, ignore_case)) found.push_back({name, true});
        const std::string backup_pattern = std::string(archive_suffix) + std::string(backup_suffix);
        if (ends_with(name, backup_pattern, ignore_case)) {
            // A name like "x.original.vfs.original" cuts to "x", which is no
            // archive name; it is skipped as the argument "x" would be.
            const std::string_view cut = cut_backup_suffix(name, ignore_case);
            if (is_archive_name(cut)) found.push_back({std::string(cut), false});
        }
    }
    // Code-point order of UTF-8 text is its byte order. Among names that
    // count as one, the one listed as an archive comes first, then the
    // lowest in code-point order.
    for (candidate& c : found) c.key = ignore_case ? case_key(c.name) : c.name;
    std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
        if (a.key != b.key) return a.key < b.key;
        if (a.listed_as_archive != b.listed_as_archive) return a.listed_as_archive;
        return a.name < b.name;
    });
    std::vector<std::string> out;
    for (size_t k = 0; k < found.size(); ++k)
        if (k == 0 || found[k].key != found[k - 1].key) out.push_back(found[k].name);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> list_batch_archives(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(path_to_utf8(it->path().filename()));
    if (ec) return {};
    return select_batch_archives(names, host_uses_windows_rules);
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
            "a full path names an archive anywhere."};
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
