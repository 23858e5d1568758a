/*
 * Builds a table of an archive's files, or its backup's, showing for each its sizes and what a
 * rebuild would do with it, and runs this as a command. Control goes from the argument to the
 * parsed records, then to a vfs_listing made from the rebuild's own plan, then to the printed
 * text, and last to the soundness check. Problems with single replacement files are stored in
 * their entries while the listing is made, and become errors only in that check. Entries end up in
 * path order while the plan stays in record order, so each entry carries its record's index to
 * join the two again.
 */
#include "vfs_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <optional>

#include "block_layout.h"
#include "console_program.h"
#include "file_paths.h"
#include "name_forms.h"
#include "printable_text.h"
#include "replacement_rules.h"
#include "unused_replacements.h"
#include "version.h"

namespace vfs {

// With ".original" as the suffix, "data.vfs.original" (17 characters) has its last 9 compared and
// gives the archive name "data.vfs". An argument that is nothing but the suffix is no backup, as
// no archive name would be left. The file to open keeps the full argument; the replacement folder
// is derived from archive_name, so an archive and its backup are listed against the same folder.
listing_target listing_target_for(std::string_view argument) {
    listing_target t;
    t.file = std::string(argument);
    // As the tool takes a backup's name: on Windows, whose names ignore
    // letter case, "data.vfs.ORIGINAL" is the backup of "data.vfs" too.
    const std::string_view tail =
        argument.substr(argument.size() > backup_suffix.size() ? argument.size() - backup_suffix.size() : 0);
    t.is_backup = argument.size() > backup_suffix.size() &&
                  (tail == backup_suffix || (host_uses_windows_rules && same_ignoring_case(tail, backup_suffix)));
    t.archive_name = std::string(t.is_backup ? argument.substr(0, argument.size() - backup_suffix.size()) : argument);
    return t;
}

// The parser reports a missing magic through has_magic and empty lists, not by throwing. Without
// this test such a file would be listed as an archive of 0 files.
parsed_vfs read_for_listing(const input_file& f, bool is_backup) {
    parsed_vfs parsed = parse_vfs_file_with_folders(f);
    if (!parsed.has_magic) throw not_vfs3_error(is_backup ? "backup" : "archive");
    return parsed;
}

namespace {

// The replacement folder as seen from the archive's own folder: "data" for
// "some/dir/data.vfs". A folder that does not lie in the archive's folder
// (a dot in a folder name and none in the file name) is shown whole.
std::string shown_replacement_folder(std::string_view archive_name, const std::string& base_folder) {
    const std::string dir = path_to_utf8(path_from_utf8(archive_name).parent_path());
    // The size test comes first so that the index dir.size() is in range. The separator test keeps
    // "some/dir" from matching the start of "some/dir2/data"; for "some/dir/data" the character at
    // 8 is the separator, and "data" is returned.
    if (!dir.empty() && base_folder.size() > dir.size() && base_folder.starts_with(dir) &&
        (base_folder[dir.size()] == '/' || base_folder[dir.size()] == '\\'))
        return base_folder.substr(dir.size() + 1);
    return base_folder;
}

}  // namespace

vfs_listing make_listing(const parsed_vfs& parsed, std::string_view archive_name) {
    folder_listings listed;
    rebuild_plan plan{group_records(parsed.files), classify_records(parsed, replacement_folder_for(archive_name),
                                                                    list_folder_compared_as_bytes, &listed)};
    // The overload called here leaves `listed` unset, so the folder contents gathered while
    // classifying are moved in afterwards. unused_in_listing passes them on to its search.
    vfs_listing l = make_listing(parsed, std::move(plan), archive_name);
    l.listed = std::move(listed);
    return l;
}

vfs_listing make_listing(const parsed_vfs& parsed, rebuild_plan plan, std::string_view archive_name) {
    const std::string base_folder = replacement_folder_for(archive_name);
    const std::string shown_folder = shown_replacement_folder(archive_name, base_folder);
    vfs_listing l;
    l.folders = parsed.folders.size();
    l.entries.reserve(parsed.files.size());
    // What the rebuild would do with each record is the rebuild's own
    // plan; the listing adds what it shows of a replacement file: its size,
    // or why it cannot be read (where the rebuild would stop).
    l.plan = std::move(plan);
    // Bound to l.plan because `plan` has been moved from by now. kinds is indexed by record
    // position, so it needs an entry for each of parsed.files.
    const std::vector<record_kind>& kinds = l.plan.kinds;
    for (size_t k = 0; k < parsed.files.size(); ++k) {
        const file_record& r = parsed.files[k];
        listing_entry e;
        e.inner = inner_path(parsed, r);
        // Joined without a separator, just as base_folder is for the lookup below, so the path
        // shown and the file opened differ only in the folder's prefix.
        e.replacement_path = shown_folder + e.inner;
        e.size = r.unc_size;
        e.stored_size = r.cmp_size;
        const std::span<const int32_t> table = r.chunk_table(parsed);
        // Negated lengths mark chunks stored as they are: 300000 bytes give -131072, -131072,
        // -37856. One entry of zero or more makes the file "packed"; an empty table counts as
        // stored as is.
        e.stored_as_is = std::all_of(table.begin(), table.end(), [](int32_t v) { return v < 0; });
        e.record = k;
        if (kinds[k] == record_kind::unsafe) {
            e.state = replacement_state::unsafe;
            ++l.unsafe;
        } else if (kinds[k] == record_kind::replaced) {
            // A replacement that cannot be opened must not end the listing: the reason is kept in
            // the entry, the other files are still shown, and check_listing throws it later. Such
            // a file is not counted in `replaced`.
            try {
                e.replacement_size = open_input_file(path_from_utf8(base_folder + e.inner)).size();
                e.state = replacement_state::replaced;
                ++l.replaced;
            } catch (const std::exception& failure) {
                e.state = replacement_state::not_a_file;
                e.replacement_problem = failure.what();
            }
        }
        l.total_size += r.unc_size;
        l.entries.push_back(std::move(e));
    }
    l.stored_items = group_count(l.plan);
    // Counts cmp_size once per group, from its first record, whereas total_size above adds up
    // every record. Two records of 300 bytes in one group with cmp_size 100 give 600 bytes in
    // files and 100 stored.
    for (size_t j = 0; j < l.stored_items; ++j) l.total_stored += parsed.files[group_at(l.plan, j).front()].cmp_size;
    // Being stable, the sort leaves records with equal paths in archive order. From here on an
    // entry's position is no longer its record's index.
    std::stable_sort(l.entries.begin(), l.entries.end(),
                     [](const listing_entry& a, const listing_entry& b) { return a.inner < b.inner; });
    return l;
}

void check_listing(const parsed_vfs& parsed, const vfs_listing& listing, uint64_t file_size,
                   std::string_view file_noun) {
    const std::vector<file_record>& files = parsed.files;
    // Undoes the path sorting, since the layout asks by record index. The pointers refer into
    // listing.entries, and a record without an entry stays null, which both callbacks below test
    // for.
    std::vector<const listing_entry*> entry_of(files.size(), nullptr);
    for (const listing_entry& e : listing.entries) entry_of[e.record] = &e;
    // The layout that the rebuild would carry out, step by step: a group's
    // copy, then its replacement files.
    const block_layout layout = lay_out_block(parsed, listing.plan, file_size, [&](uint32_t k) {
        return entry_of[k] != nullptr ? entry_of[k]->replacement_size : 0;
    });
    check_records_sound(parsed, layout, file_size, file_noun, [&](const layout_step& step) {
        if (entry_of[step.record] != nullptr && entry_of[step.record]->state == replacement_state::not_a_file)
            throw unreadable_replacement_error(entry_of[step.record]->replacement_problem);
    });
}

namespace {

std::string count_of(uint64_t n, std::string_view thing) {
    return std::to_string(n) + " " + std::string(thing) + (n == 1 ? "" : "s");
}

std::string right_aligned(const std::string& text, size_t width) {
    // Text wider than the column is returned whole; the comparison also keeps the unsigned
    // subtraction from wrapping.
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

}  // namespace

std::string format_listing(const vfs_listing& l) {
    // Wide enough for sizes up to 9 GB, so that the listings of a backup and
    // of its rebuilt archive line up and can be compared line by line.
    size_t size_width = 10, stored_width = 10;
    // The widths have to be known before the first line is written, so this is a pass of its own.
    // One 12-digit size widens its column in every line.
    for (const listing_entry& e : l.entries) {
        size_width = std::max(size_width, std::to_string(e.size).size());
        stored_width = std::max(stored_width, std::to_string(e.stored_size).size());
    }
    std::string out = right_aligned("size", size_width) + "  " + right_aligned("stored", stored_width) +
                      "  form    replacement path\n";
    for (const listing_entry& e : l.entries) {
        out += right_aligned(std::to_string(e.size), size_width);
        out += "  ";
        out += right_aligned(std::to_string(e.stored_size), stored_width);
        // Both forms take ten characters, like "  form    " in the heading, which keeps the paths
        // aligned.
        out += e.stored_as_is ? "  as is   " : "  packed  ";
        out += shown_path(e.replacement_path);
        switch (e.state) {
            case replacement_state::kept: break;
            case replacement_state::replaced:
                out += "  [replaced by " + count_of(e.replacement_size, "byte") + "]";
                break;
            case replacement_state::not_a_file: out += "  [not a file: the rebuild would stop here]"; break;
            case replacement_state::unsafe: out += "  [unsafe path: never looked up, kept as stored]"; break;
        }
        out += '\n';
    }
    out += count_of(l.folders, "folder") + ", " + count_of(l.entries.size(), "file") + ", " +
           count_of(l.stored_items, "stored item") + "; " + count_of(l.total_size, "byte") + " in files, " +
           count_of(l.total_stored, "byte") + " stored; " + std::to_string(l.replaced) + " to be replaced";
    if (l.unsafe != 0) out += ", " + count_of(l.unsafe, "unsafe path");
    out += '\n';
    return out;
}

namespace {

// The files in the replacement folder that the next rebuild would not use,
// after the table; empty when there are none.
std::string unused_in_listing(const parsed_vfs& parsed, const vfs_listing& listing, const std::string& archive_name) {
    const std::string base_folder = replacement_folder_for(archive_name);
    // The search needs the folder's full path, while the text names it in the short form that the
    // table uses.
    return describe_unused(find_unused_replacements(parsed, listing.plan.kinds, base_folder, shown_unused_limit,
                                                    &listing.listed),
                           shown_replacement_folder(archive_name, base_folder), false);
}

int list_archive(int argc, char** argv, std::ostream& out, std::ostream& err) {
    std::string argument;
    const one_argument_command command{
        "list_vfs",
        "list_vfs " VFS_VERSION "\n"
        "Lists the files of a VFS3 archive: for each, where its replacement file goes (relative to\n"
        "the archive's folder), its size, its stored size and form, and whether the next rebuild\n"
        "replaces it. Checks what a rebuild relies on and fails with status 1 when something is wrong.",
        "archive",
        "The archive (data.vfs) or its backup (data.vfs.original) to list, relative to the current folder.",
        false,
        {},
        "{} files were given at once; nothing was listed. Drop (or name) one archive at a time"};
    // A status here means that the run is already over, and it becomes the exit status.
    if (const std::optional<int> status = parse_one_argument(command, argc, argv, argument, out, err)) return *status;

    const listing_target target = listing_target_for(argument);
    const std::string_view noun = target.is_backup ? "backup" : "archive";
    try {
        // Declared outside the inner try because the file is still needed for parsing and for its
        // size; the inner handler only adds which file could not be opened.
        input_file f;
        try {
            f = open_input_file(path_from_utf8(target.file));
        } catch (const std::exception& e) {
            throw vfs_error("cannot open the " + std::string(noun) + ": " + e.what());
        }
        const parsed_vfs parsed = read_for_listing(f, target.is_backup);
        const vfs_listing listing = make_listing(parsed, target.archive_name);
        // Cleared so that a failed write is not blamed on an error left by an earlier call. The
        // flush below brings out failures of buffered output before the stream is tested.
        errno = 0;
        out << format_listing(listing) << unused_in_listing(parsed, listing, target.archive_name) << std::flush;
        if (!out) {
            // Saved at once, as building the message could change errno.
            const int reason = errno;
            throw vfs_error("cannot write the listing to standard output" +
                            (reason != 0 ? ": " + std::string(std::strerror(reason)) : std::string()));
        }
        // Checked after printing, so an archive that fails still gets its table, and then status
        // 1.
        check_listing(parsed, listing, f.size(), noun);
    } catch (...) {
        print_failure(err, "list_vfs", argument, current_failure_words());
        return 1;
    }
    return 0;
}

}  // namespace

int run_list_vfs(int argc, char** argv) { return run_list_vfs(argc, argv, {}); }

int run_list_vfs(int argc, char** argv, const console_streams& streams) {
    // A listing that did not reach its place (a full disk) is no success.
    return finish_output("list_vfs", list_archive(argc, argv, *streams.out, *streams.err), *streams.out, *streams.err);
}

}  // namespace vfs
