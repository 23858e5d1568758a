/*
 * Runs the rebuild once for each row of a table and lets a new archive land at a chosen moment
 * through the callback that the rebuild calls. Each round empties the folder, lays out the state
 * of a first or a later run, and catches the message the rebuild throws. The archive, the backup
 * and the leftover temp files are then compared with what the row expects.
 */
#include "update_during_run.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_paths.h"
#include "insert_into_vfs.h"
#include "test_support.h"
#include "vfs_builder.h"

namespace vfs_test {

namespace fs = std::filesystem;

namespace {

enum class update_way { renamed_over, written_in_place };

struct update_case {
    const char* what;
    // A first run starts from the original archive with no backup; a later run starts from the
    // modded archive with the backup beside it.
    bool first_run;
    bool link_backup;
    vfs::run_moment moment;
    update_way way;
    std::string ending;  // what the line ends with, after "<archive> changed while it was rebuilt (...)"
    bool backup_after;   // whether the backup is there afterwards (holding the original)
};

// Renaming puts a different file at the archive's path, while writing in place changes the content
// of the file already there. With a hard-linked backup, that file is also the backup.
void land_update(const fs::path& archive, update_way way, const std::string& update) {
    if (way == update_way::renamed_over) {
        write_file(archive.string() + ".next", update);
        fs::rename(archive.string() + ".next", archive);
    } else {
        write_file(archive, update);
    }
}

}  // namespace

void expect_updates_during_runs_kept(const fs::path& dir) {
    const std::string original = canonical(files_in_sub({"stored one", "stored two"}));
    const std::string modded = canonical(files_in_sub({"replacement", "stored two"}));
    // Differs from both the original and the modded archive, so a leftover or restored copy of
    // either can't pass for the update.
    const std::string update = canonical(files_in_sub({"version 2 of the game", "stored two", "new file"}));
    const fs::path archive = dir / "data.vfs";
    const std::string name = vfs::path_to_utf8(archive);
    const std::string backup_name = name + ".original";
    const std::string run_again = "; nothing was changed, run again";
    // Without hard links the backup is made by a rename, also where a link
    // is asked for.
    write_file(dir / "probe", "");
    std::error_code no_links;
    // The error_code overload doesn't throw, so a file system without hard links only sets
    // no_links, which picks the ending expected below.
    fs::create_hard_link(dir / "probe", dir / "probe.link", no_links);
    const std::string renamed_ending =
        "; the original archive stays in \"" + backup_name + "\", since something else is at \"" + name + "\" now";
    const std::string linked_ending =
        no_links
            ? renamed_ending
            : "; the backup \"" + backup_name + "\" made by this run stays, since \"" + name + "\" is another file now";
    using m = vfs::run_moment;
    const std::vector<update_case> cases = {
        {"later run, renamed over", false, true, m::before_replacing, update_way::renamed_over, run_again, true},
        {"later run, in place", false, true, m::before_replacing, update_way::written_in_place, run_again, true},
        {"first run, before the link", true, true, m::before_backup, update_way::renamed_over, run_again, false},
        {"first run, before the rename", true, false, m::before_backup, update_way::renamed_over, run_again, false},
        {"first run, in place before the link", true, true, m::before_backup, update_way::written_in_place, run_again,
         false},
        {"first run, after the link", true, true, m::after_backup, update_way::renamed_over, linked_ending, true},
        {"first run, after the rename", true, false, m::after_backup, update_way::renamed_over, renamed_ending, true},
    };
    for (const update_case& c : cases) {
        // Also removes the probe files and whatever the previous row left, so dir must hold
        // nothing worth keeping.
        for (const std::string& entry : list_dir(dir)) fs::remove_all(dir / entry);
        write_file(dir / "data/sub/f0.bin", "replacement");
        write_file(archive, c.first_run ? original : modded);
        if (!c.first_run) write_file(dir / "data.vfs.original", original);
        std::ostringstream out, err;
        std::string error;
        try {
            vfs::rebuild_vfs_file(
                name,
                [&](vfs::run_moment now) {
                    if (now == c.moment) land_update(archive, c.way, update);
                },
                {&out, &err}, c.link_backup);
        } catch (const std::exception& e) {
            // If the rebuild doesn't throw, error stays empty and the comparison below fails.
            error = e.what();
        }
        EXPECT_EQ(error, name + " changed while it was rebuilt (was the game updated?)" + c.ending) << c.what;
        EXPECT_TRUE(read_file(archive) == update) << c.what << ": the update is gone";
        EXPECT_EQ(fs::exists(dir / "data.vfs.original"), c.backup_after) << c.what;
        if (c.backup_after) {
            EXPECT_TRUE(read_file(dir / "data.vfs.original") == original) << c.what;
        }
        EXPECT_EQ(temp_files_in(dir), std::vector<std::string>{}) << c.what;
        // Stops at the first failing row, which leaves its files in dir as they were.
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace vfs_test
