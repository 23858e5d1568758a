// What a run keeps beside the backup of the archive it put in place, and
// what a later run makes of it: the tool's own unchanged output is rebuilt
// without its stored data being read, and anything else (a game update
// that keeps every size, a state that is damaged, another file's, or
// racily close to the archive's time) gets the whole comparison.
#include <functional>
#include <map>
#include <chrono>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "archive_state.h"
#include "file_paths.h"
#include "insert_into_vfs.h"
#include "test_support.h"
#include "vfs_builder.h"

using namespace vfs_test;
namespace fs = std::filesystem;

namespace {

vfs::archive_state a_state() { return {{1, 2, 3, -4, 5}, {6, 7, 8, 9, -10}, 11}; }

// Each field of the state, to change one at a time.
std::vector<std::function<void(vfs::archive_state&)>> field_changes() {
    const auto identity_changes = [](vfs::file_identity vfs::archive_state::*who) {
        return std::vector<std::function<void(vfs::archive_state&)>>{
            [who](vfs::archive_state& s) { (s.*who).device += 100; },
            [who](vfs::archive_state& s) { (s.*who).file += 100; },
            [who](vfs::archive_state& s) { (s.*who).size += 100; },
            [who](vfs::archive_state& s) { (s.*who).modified += 100; },
            [who](vfs::archive_state& s) { (s.*who).changed += 100; },
        };
    };
    std::vector<std::function<void(vfs::archive_state&)>> changes = identity_changes(&vfs::archive_state::archive);
    for (auto& c : identity_changes(&vfs::archive_state::backup)) changes.push_back(c);
    changes.push_back([](vfs::archive_state& s) { s.recorded += 100; });
    return changes;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

TEST(ArchiveState, EveryFieldIsWrittenAndReadBack) {
    const vfs::archive_state base = a_state();
    EXPECT_EQ(vfs::decode_archive_state(vfs::encode_archive_state(base)), base);
    // Extreme values survive as well.
    const vfs::archive_state extreme{{UINT64_MAX, 0, UINT64_MAX, INT64_MIN, INT64_MAX}, {}, INT64_MIN};
    EXPECT_EQ(vfs::decode_archive_state(vfs::encode_archive_state(extreme)), extreme);
    for (const auto& change : field_changes()) {
        vfs::archive_state s = base;
        change(s);
        ASSERT_NE(s, base);
        EXPECT_EQ(vfs::decode_archive_state(vfs::encode_archive_state(s)), s) << vfs::encode_archive_state(s);
    }
}

TEST(ArchiveState, OnlyTheWholeTextOfOneDecodes) {
    const std::string text = vfs::encode_archive_state(a_state());
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"nothing", ""},
        {"another first line", replaced(text, "version 1", "version 2")},
        {"cut short", text.substr(0, text.size() / 2)},
        {"without its last line end", text.substr(0, text.size() - 1)},
        {"a line more", text + "more 1\n"},
        {"a field left out", replaced(text, "archive.file 2\n", "")},
        {"two fields swapped",
         replaced(text, "archive.device 1\narchive.file 2\n", "archive.file 2\narchive.device 1\n")},
        {"a value with a sign", replaced(text, "archive.size 3", "archive.size +3")},
        {"a negative size", replaced(text, "archive.size 3", "archive.size -3")},
        {"a value with a space", replaced(text, "backup.size 8", "backup.size  8")},
        {"a value with a letter after", replaced(text, "recorded 11", "recorded 11x")},
        {"a value without digits", replaced(text, "recorded 11", "recorded ")},
        {"a value past 64 bits", replaced(text, "backup.file 7", "backup.file 18446744073709551616")},
        {"Windows line ends", replaced(text, "recorded 11\n", "recorded 11\r\n")},
    };
    for (const auto& c : cases) EXPECT_EQ(vfs::decode_archive_state(c.text), std::nullopt) << c.what;
}

TEST(ArchiveState, AStateVouchesOnlyForTheSameFilesWellBeforeIt) {
    const int64_t step = vfs::time_granularity;
    vfs::archive_state kept = a_state();
    kept.recorded = kept.archive.modified + step + 1;
    EXPECT_TRUE(vfs::is_kept_output(kept, kept.archive, kept.backup));
    EXPECT_FALSE(vfs::is_kept_output(std::nullopt, kept.archive, kept.backup));
    // Any field of either identity that differs.
    for (const auto& change : field_changes()) {
        vfs::archive_state now = kept;
        change(now);
        if (now.recorded != kept.recorded) continue;  // the time it was kept is no identity
        EXPECT_FALSE(vfs::is_kept_output(kept, now.archive, now.backup)) << vfs::encode_archive_state(now);
    }
    // Racily close: the archive's time within a step of the time it was kept, or after it.
    for (const int64_t recorded_after : {step, int64_t(0), -step}) {
        vfs::archive_state racy = kept;
        racy.recorded = kept.archive.modified + recorded_after;
        EXPECT_FALSE(vfs::is_kept_output(racy, racy.archive, racy.backup)) << recorded_after;
    }
}

namespace {

// The backup: three files stored as they are, crc 0 as a packer that does
// not compute it writes; the tool's output with f1 replaced by "ONE".
const test_archive the_backup = files_in_sub({"zero", "one", "two"});
const std::string own_output = canonical(with_data(the_backup, 1, "ONE"));
// A game update in the tool's layout: f1's bytes changed, every size kept.
const std::string update = replaced(own_output, "ONE", "UPD");

const std::string refusal =
    "insert_into_vfs: data.vfs: data.vfs was not built from data.vfs.original (was the game updated? file record 1 "
    "(\"/sub/f1.bin\") holds other stored data than the backup (from byte 0 of its 3 bytes)); nothing was changed. "
    "If the game was not updated, delete data.vfs and run again: it is rebuilt from data.vfs.original. To mod an "
    "updated game, delete data.vfs.original and run again.\n";

fs::path state_of(const temp_dir& dir) { return vfs::state_file_for(dir / "data.vfs"); }

struct state_case {
    const char* what;
    std::function<void(const temp_dir&)> after_update;  // run once the update is at data.vfs
    bool rebuilt;
};

}  // namespace

TEST(ArchiveState, AnUpdateThatKeepsEverySizeIsRefusedUnlessTheStateVouchesForIt) {
    const std::vector<state_case> cases = {
        {"the state that the run left, then the update", [](const temp_dir&) {}, false},
        // Only a state that names the update as it is now passes it: the
        // stored data is then not read (a read would have refused it).
        {"a state that names the update", [](const temp_dir& d) { keep_state_as_a_run_would(d / "data.vfs"); }, true},
        {"a state that names the update, kept in the same moment as its time",
         [](const temp_dir& d) {
             vfs::keep_archive_state(state_of(d),
                                     {vfs::identity_at(d / "data.vfs").value(),
                                      vfs::identity_at(d / "data.vfs.original").value(), vfs::file_time_now()});
         },
         false},
        {"that state, damaged in its first line",
         [](const temp_dir& d) {
             keep_state_as_a_run_would(d / "data.vfs");
             write_file(state_of(d), replaced(read_file(state_of(d)), "insert_into_vfs", "insert_into_vFs"));
         },
         false},
        {"that state, cut short",
         [](const temp_dir& d) {
             keep_state_as_a_run_would(d / "data.vfs");
             const std::string text = read_file(state_of(d));
             write_file(state_of(d), text.substr(0, text.size() - 3));
         },
         false},
        {"that state, then the backup touched",
         [](const temp_dir& d) {
             keep_state_as_a_run_would(d / "data.vfs");
             fs::last_write_time(d / "data.vfs.original", fs::file_time_type::clock::now());
         },
         false},
        {"that state, then the update written again",
         [](const temp_dir& d) {
             keep_state_as_a_run_would(d / "data.vfs");
             fs::rename(d / "data.vfs", d / "moved");
             write_file(d / "data.vfs", update);
             fs::last_write_time(d / "data.vfs", fs::last_write_time(d / "moved"));
             fs::remove(d / "moved");
         },
         false},
        {"no state", [](const temp_dir& d) { fs::remove(state_of(d)); }, false},
        {"a folder at the state's name",
         [](const temp_dir& d) {
             fs::remove(state_of(d));
             fs::create_directory(state_of(d));
         },
         false},
    };
    for (const state_case& c : cases) {
        temp_dir dir;
        write_file(dir / "data.vfs", canonical(the_backup));
        write_file(dir / "data/sub/f1.bin", "ONE");
        ASSERT_EQ(run_tool_in(dir.path).status, 0) << c.what;
        ASSERT_TRUE(read_file(dir / "data.vfs") == own_output) << c.what;
        ASSERT_TRUE(fs::exists(state_of(dir))) << c.what;
        // The updater writes a new file in the archive's place.
        write_file(dir / "update", update);
        fs::rename(dir / "update", dir / "data.vfs");
        c.after_update(dir);

        const run_result r = run_tool_in(dir.path);
        if (c.rebuilt) {
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            EXPECT_TRUE(read_file(dir / "data.vfs") == own_output) << c.what;
        } else {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.err, refusal) << c.what;
            EXPECT_TRUE(read_file(dir / "data.vfs") == update) << c.what;
        }
        EXPECT_TRUE(read_file(dir / "data.vfs.original") == canonical(the_backup)) << c.what;
    }
}

TEST(ArchiveState, EachRunKeepsWhatItPutInPlace) {
    temp_dir dir;
    write_file(dir / "data.vfs", canonical(the_backup));
    write_file(dir / "data/sub/f1.bin", "ONE");
    for (const char* replacement : {"ONE", "uno", "a longer one"}) {
        write_file(dir / "data/sub/f1.bin", replacement);
        const run_result r = run_tool_in(dir.path);
        ASSERT_EQ(r.status, 0) << replacement << ": " << r.err;
        EXPECT_EQ(r.err, "") << replacement;
        EXPECT_TRUE(read_file(dir / "data.vfs") == canonical(with_data(the_backup, 1, replacement))) << replacement;
        const std::optional<vfs::archive_state> kept = vfs::read_archive_state(state_of(dir));
        ASSERT_TRUE(kept) << replacement;
        EXPECT_EQ(kept->archive, vfs::identity_at(dir / "data.vfs")) << replacement;
        EXPECT_EQ(kept->backup, vfs::identity_at(dir / "data.vfs.original")) << replacement;
        EXPECT_TRUE(vfs::is_kept_output(kept, kept->archive, kept->backup)) << replacement;
    }
    // Nothing else beside the archive: no temporary name of the state.
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{".data.vfs.insert_into_vfs-state", "data", "data.vfs",
                                                            "data.vfs.original", "insert_into_vfs"}));
}

TEST(ArchiveState, AStateThatCannotBeWrittenDoesNotFailTheRun) {
    // A folder that is not empty at the state's name: the rename fails.
    temp_dir dir;
    write_file(dir / "data.vfs", canonical(the_backup));
    write_file(state_of(dir) / "something", "x");
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir / "data.vfs.original") == canonical(the_backup));
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{".data.vfs.insert_into_vfs-state", "data.vfs",
                                                            "data.vfs.original", "insert_into_vfs"}));
    EXPECT_TRUE(fs::is_directory(state_of(dir)));
}

TEST(ArchiveState, AnUpdateThatLandsRightAfterTheRunIsNotTakenForItsOutput) {
    // The updater renames its archive into place in the moment between the
    // run's commit and the state it keeps: the state must not name it.
    for (const bool first_run : {true, false}) {
        temp_dir dir;
        write_file(dir / "data.vfs", canonical(the_backup));
        if (!first_run) fs::rename(dir / "data.vfs", dir / "data.vfs.original");
        write_file(dir / "data/sub/f1.bin", "ONE");
        std::ostringstream out, err;
        vfs::rebuild_vfs_file(vfs::path_to_utf8(dir / "data.vfs"),
                              [&](vfs::run_moment m) {
                                  if (m != vfs::run_moment::after_replacing) return;
                                  write_file(dir / "update", update);
                                  fs::last_write_time(dir / "update",
                                                      fs::file_time_type::clock::now() - std::chrono::seconds(60));
                                  fs::rename(dir / "update", dir / "data.vfs");
                              },
                              {&out, &err});
        const std::optional<vfs::archive_state> kept = vfs::read_archive_state(state_of(dir));
        EXPECT_FALSE(kept && kept->archive == vfs::identity_at(dir / "data.vfs")) << first_run;
        const run_result r = run_tool_in(dir.path);
        EXPECT_EQ(r.status, 1) << first_run;
        EXPECT_EQ(r.err, refusal) << first_run;
    }
}
