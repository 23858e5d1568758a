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
            erase_progress(c.progress);
            *c.out << "Replacing " << printable_text(inner_path(*e.record)) << std::endl;
            break;
        case rebuild_event::kind::unsafe_path:
            erase_progress(c.progress);
            *c.err << "insert_into_vfs: " << printable_text(c.archive) << ": warning: file record " << e.record->i
                   << " has the unsafe path \"" << printable_text(inner_path(*e.record))
                   << "\"; it is not looked up and is kept as stored" << std::endl;
            break;
        case rebuild_event::kind::bytes_done:
            if (c.progress.label.empty()) {
                c.progress.label = "data block";
                c.progress.out = c.show_progress && error_stream_is_terminal() ? c.err : nullptr;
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

// A failure while writing the new archive.
struct write_failure : vfs_error {
    using vfs_error::vfs_error;
};

// What a failed run ran into, as far as it decides what the run says and
// undoes. Call only inside a catch block.
enum class failure_cause { writing_new_archive, archive_in_use, other };
failure_cause current_failure_cause() {
    try {
        throw;
    } catch (const write_failure&) {
        return failure_cause::writing_new_archive;
    } catch (const file_in_use_error&) {
        return failure_cause::archive_in_use;
    } catch (...) {
        return failure_cause::other;
    }
}

// Rebuilds the archive from its backup straight into a new file that then
// takes the archive's place, with the permissions of the file it replaces
// (where a first run had to rename the archive, the backup's).
void write_new_archive(const std::string& vfs_filename, const std::filesystem::path& archive,
                       const std::filesystem::path& backup, backup_archive&& backup_read,
                       const console_streams& streams) {
    // The progress line is drawn only on the process's own terminal.
    console_reporter console{vfs_filename, streams.out, streams.err, streams.draw_progress};
    reported_kinds kinds;
    std::string unused_notice;
    try {
        output_file out = create_output_file(archive);
        {
            // The backup is closed before the new archive takes the
            // archive's place: on Windows an open file cannot be replaced,
            // and on a first run the backup is another name of the archive.
            backup_archive source = std::move(backup_read);
            rebuild_vfs(source, vfs_filename, out, [&](const rebuild_event& e) {
                kinds.note(e);
                print_rebuild_event(console, e);
            });
            unused_notice = notice_after_rebuild(vfs_filename, source.records, kinds.kinds);
        }
        commit_output_file(out, path_exists(archive) ? archive : backup);
    } catch (const file_write_error& e) {
        throw write_failure(e.what());
    }
    *streams.err << unused_notice << std::flush;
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

}  // namespace

void refuse_unless_built_from_backup(const std::string& vfs_filename, const archive_summary& archive,
                                     const backup_archive& backup) {
    if (compare_with_backup(archive, backup.file, backup.records).origin != archive_origin::other) return;
    const std::string backup_name = backup_name_for(vfs_filename);
    throw vfs_error(vfs_filename + " was not built from " + backup_name +
                    " (was the game updated?); nothing was changed. To mod the new " + vfs_filename + ", delete " +
                    backup_name + "; to go back to the original, delete " + vfs_filename + ". Then run again.");
}

void rebuild_vfs_file(const std::string& vfs_filename, const std::function<void()>& before_backup_rename,
                      const console_streams& streams, bool link_backup) {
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

    backup_outcome made = backup_outcome::target_exists;
    if (archive_exists && !path_exists(backup)) {
        if (before_backup_rename) before_backup_rename();
        try {
            // When another run made the backup since the test above, this
            // run goes on from that backup, as any later run does; the
            // backup itself is never replaced.
            made = make_backup_name(archive, backup, link_backup);
        } catch (const file_in_use_error&) {
            throw vfs_error(std::string(archive_in_use) + "; nothing was changed");
        } catch (const std::exception& e) {
            throw vfs_error("cannot make the backup: " + std::string(e.what()));
        }
    }
    const bool made_backup = made == backup_outcome::linked || made == backup_outcome::renamed;

    try {
        // Rebuilding from the backup replaces whatever the archive is; an
        // archive that no rebuild of this backup gives (a game update) stays.
        // The archive's records are summed up before the backup's are read,
        // so that memory holds one archive's records at a time, and the
        // backup is read once, for the check and the rebuild.
        std::optional<archive_summary> summary;
        if (!made_backup && archive_exists) summary = summarize_archive(archive);
        backup_archive backup_read = read_backup(vfs_filename);
        if (summary) refuse_unless_built_from_backup(vfs_filename, *summary, backup_read);
        summary.reset();
        write_new_archive(vfs_filename, archive, backup, std::move(backup_read), streams);
        settle_backup_name();
    } catch (...) {
        const failure_cause cause = current_failure_cause();
        const std::string what = cause == failure_cause::archive_in_use ? std::string(archive_in_use)
                                                                        : current_failure_words();
        if (!made_backup) {
            if (cause == failure_cause::archive_in_use) throw vfs_error(what + "; nothing was changed");
            if (cause == failure_cause::writing_new_archive) throw vfs_error(what + "; the archive was left as it was");
            throw;
        }
        // A failed first run leaves the folder as it found it.
        const std::string folder_now = made == backup_outcome::linked
                                           ? remove_backup_name(vfs_filename, archive, backup)
                                           : put_backup_back(vfs_filename, archive, backup);
        settle_backup_name();
        throw vfs_error(what + folder_now);
    }
}

std::optional<std::string> archive_from_argument(std::string_view argument) {
    const std::string name(cut_backup_suffix(argument, false));
    if (!is_archive_name(name)) return std::nullopt;
    if (!path_exists(path_from_utf8(name)) && !path_exists(path_from_utf8(backup_name_for(name)))) return std::nullopt;
    return name;
}

std::string nothing_to_do_notice(std::string_view argument, const std::filesystem::path& dir) {
    const std::string prefix = "insert_into_vfs: nothing to do: ";
    const std::string name(cut_backup_suffix(argument, false));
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
    }

    for (const std::string& name : archives) {
        try {
            rebuild_vfs_file(name, {}, streams);
        } catch (...) {
            out.flush();
            print_failure(err, "insert_into_vfs", name, current_failure_words());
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
