// Files in the replacement folder that replace nothing: named after the
// rebuild (error stream) and after list_vfs's table, each with the archived
// file it was likely meant for; the run's standard output, its status and
// the archive stay those of a run without them.
#include "unused_replacements.h"

#include <algorithm>
#include <functional>
#include <map>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "file_paths.h"
#include "input_file.h"
#include "replacement_rules.h"
#include "sample_archive.h"
#include "test_support.h"
#include "vfs_builder.h"
#include "vfs_format.h"

using namespace vfs;
using namespace vfs_test;
namespace fs = std::filesystem;

namespace {

// A path as the tools show it on this host: on Windows with backslashes.
std::string as_shown(std::string text) {
#ifdef _WIN32
    std::replace(text.begin(), text.end(), '/', '\\');
#endif
    return text;
}

// The sample archive; with named_root its root folder is named "assets",
// and its replacement paths are dataassets/...
test_archive stray_archive(bool named_root) {
    test_archive a = sample_archive();
    if (named_root) a.folders[0].name = "assets";
    return a;
}

const std::string new_greeting = "Hello from a replacement file!\n";

std::string heading(size_t n, bool after_rebuild) {
    const bool one = n == 1;
    return std::to_string(n) + (one ? " file in \"data\" matches" : " files in \"data\" match") +
           " no archived file and " +
           (after_rebuild ? (one ? "was not used:\n" : "were not used:\n") : "will not be used:\n");
}

struct stray_case {
    const char* name;
    std::function<void(const temp_dir&)> put;  // the stray entries
    std::vector<std::string> lines;            // the notice's lines after its heading, paths with "/"
    size_t count = 0;                          // the heading's count; 0: as many as lines
    bool named_root = false;
    bool put_replacement = true;  // the replacement file of greeting.txt at its place
    bool replaced = true;         // the run stores it (the reference run has it)
};

// A folder holding the archive, and the replacement file where the case
// wants it.
void set_up(const temp_dir& dir, const stray_case& c, bool put_replacement) {
    write_file(dir / "data.vfs", canonical(stray_archive(c.named_root)));
    if (put_replacement)
        write_file(dir / (std::string(c.named_root ? "dataassets" : "data") + "/text/greeting.txt"), new_greeting);
}

void put(const temp_dir& dir, const std::vector<std::string>& paths) {
    for (const std::string& p : paths) write_file(dir / p, "stray " + p);
}

std::string stray_name(int k) { return "data/stray/f" + std::string(k < 10 ? "0" : "") + std::to_string(k); }

// The stray entries that another letter case or the kind of entry makes:
// the host's rows.
std::vector<stray_case> case_and_kind_cases();

// The stray entries and what the notice says of them, put beside the
// sample archive and its replacement file.
std::vector<stray_case> stray_cases() {
    // 25 stray files: the first 20 by name, and the rest counted.
    std::vector<std::string> capped;
    for (int k = 0; k < 20; ++k) capped.push_back(stray_name(k));
    capped.push_back("... and 5 more");
    std::vector<stray_case> cases = {
        {"a typo",
         [](const temp_dir& d) { put(d, {"data/text/greting.txt"}); },
         {"data/text/greting.txt (did you mean data/text/greeting.txt?)"}},
        {"nothing close", [](const temp_dir& d) { put(d, {"data/TEXT.txt"}); }, {"data/TEXT.txt"}},
        {"the issue's pair, in byte order",
         [](const temp_dir& d) {
             put(d, {"data/text/greting.txt", "data/TEXT.txt"});
         },
         {"data/TEXT.txt", "data/text/greting.txt (did you mean data/text/greeting.txt?)"}},
        {"one folder too deep",
         [](const temp_dir& d) { put(d, {"data/data/text/greeting.txt"}); },
         {"data/data/text/greeting.txt (did you mean data/text/greeting.txt?)"}},
        {"one folder too high",
         [](const temp_dir& d) { put(d, {"data/logo.bin"}); },
         {"data/logo.bin (did you mean data/images/logo.bin?)"}},
        {"a stray folder",
         [](const temp_dir& d) {
             put(d, {"data/extras/notes.txt", "data/extras/old/readme.txt"});
         },
         {"data/extras/notes.txt", "data/extras/old/readme.txt (did you mean data/readme.txt?)"}},
        {"a hidden extension added, two letters off, three letters off",
         [](const temp_dir& d) {
             put(d, {"data/text/greeting.txt.txt", "data/images/lgo.bn", "data/images/lg.bn"});
         },
         {"data/images/lg.bn", "data/images/lgo.bn (did you mean data/images/logo.bin?)",
          "data/text/greeting.txt.txt (did you mean data/text/greeting.txt?)"}},
        {"the root folder's name as a folder",
         [](const temp_dir& d) {
             put(d, {"data/assets/text/greeting.txt", "dataassets/text/greting.txt"});
         },
         {"data/assets/text/greeting.txt (did you mean dataassets/text/greeting.txt?)",
          "dataassets/text/greting.txt (did you mean dataassets/text/greeting.txt?)"},
         0,
         true},
        {"no replacement folder, the root folder's name beside it",
         [](const temp_dir& d) { put(d, {"dataassets/text/greting.txt"}); },
         {"dataassets/text/greting.txt (did you mean dataassets/text/greeting.txt?)"},
         0,
         true},
        {"an empty replacement folder",
         [](const temp_dir& d) { fs::create_directories(d / "data/text/empty"); },
         {},
         0,
         false,
         false,
         false},
        {"no replacement folder", [](const temp_dir&) {}, {}, 0, false, false, false},
        {"25 stray files",
         [](const temp_dir& d) {
             for (int k = 0; k < 25; ++k) put(d, {stray_name(k)});
         },
         capped, 25},
    };
    for (stray_case& c : case_and_kind_cases()) cases.push_back(std::move(c));
    return cases;
}

std::vector<stray_case> case_and_kind_cases() {
    return {
#ifdef _WIN32
        // Windows finds a file in any letter case, and the rebuild uses it.
        {"another letter case",
         [](const temp_dir& d) { write_file(d / "data/TEXT/Greeting.TXT", new_greeting); },
         {},
         0,
         false,
         false,
         true},
#else
        {"another letter case",
         [](const temp_dir& d) {
             put(d, {"data/TEXT/greeting.txt", "data/Text/Readme.txt"});
         },
         {"data/TEXT/greeting.txt (did you mean data/text/greeting.txt?)",
          "data/Text/Readme.txt (did you mean data/readme.txt?)"}},
        // A file system that ignores letter case finds greeting.txt under
        // another case; a link in that case shows the walk the same.
        {"used under another case, through a link",
         [](const temp_dir& d) {
             fs::rename(d / "data/text/greeting.txt", d / "data/text/Greeting.txt");
             fs::create_symlink("Greeting.txt", d / "data/text/greeting.txt");
         },
         {}},
        {"symbolic links out of the folder",
         [](const temp_dir& d) {
             put(d, {"outside/file.txt", "outside/folder/a.txt"});
             fs::create_directories(d / "data/text");
             fs::create_symlink("../../outside/file.txt", d / "data/text/notes.txt");
             fs::create_symlink(d / "outside/folder", d / "data/linked");  // a folder: not looked into
             fs::create_symlink("missing.txt", d / "data/text/broken.txt");
         },
         {"data/text/broken.txt (a symbolic link to nothing)",
          "data/text/notes.txt (a symbolic link to a file outside the replacement folder)"}},
        {"a FIFO",
         [](const temp_dir& d) { ASSERT_EQ(mkfifo((d / "data/text/pipe").c_str(), 0600), 0); },
         {"data/text/pipe (not a regular file)"}},
#endif
        {"a hidden extension, in a folder of other letters",
         [](const temp_dir& d) { put(d, {"data/TEXT/greeting.txt.txt"}); },
         // Windows puts it into the folder "text" that is there.
         {std::string(host_uses_windows_rules ? "data/text" : "data/TEXT") +
          "/greeting.txt.txt (did you mean data/text/greeting.txt?)"}},
        {"the file manager's own files",
         [](const temp_dir& d) {
             put(d, {"data/Thumbs.db", "data/text/desktop.ini", "data/images/.DS_Store", "data/text/thumbs.db.txt"});
         },
         {"data/text/thumbs.db.txt"}},
    };
}

// The runs of both programs without the stray entries, by archive and
// replacement file.
struct reference_runs {
    const std::pair<run_result, run_result>& of(bool named_root, bool replaced) {
        auto [at, added] = references.try_emplace({named_root, replaced});
        if (added) {
            temp_dir ref;
            set_up(ref, {.named_root = named_root}, replaced);
            at->second.first = run_tool_in(ref.path);
            at->second.second = run_list_vfs_in(ref.path, {"data.vfs"});
            EXPECT_EQ(at->second.first.err, "") << "the reference run";
            EXPECT_EQ(at->second.first.out, lines_for("data.vfs", !replaced    ? ""
                                                                  : named_root ? "Replacing assets/text/greeting.txt\n"
                                                                               : "Replacing /text/greeting.txt\n"));
        }
        return at->second;
    }

    std::map<std::pair<bool, bool>, std::pair<run_result, run_result>> references;
};

}  // namespace

TEST(UnusedReplacements, AreNamedWithALikelyPathAndChangeNothingElse) {
    reference_runs references;
    for (const stray_case& c : stray_cases()) {
        const test_archive archive = stray_archive(c.named_root);
        const auto& [ref_run, ref_listing] = references.of(c.named_root, c.replaced);
        temp_dir dir;
        set_up(dir, c, c.put_replacement);
        c.put(dir);
        std::string block;
        for (const std::string& line : c.lines) block += "  " + as_shown(line) + "\n";
        const size_t count = c.count != 0 ? c.count : c.lines.size();

        const run_result r = run_tool_in(dir.path);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, ref_run.out) << c.name;
        EXPECT_EQ(r.err, count == 0 ? "" : "insert_into_vfs: data.vfs: " + heading(count, true) + block) << c.name;
        EXPECT_TRUE(read_file(dir / "data.vfs") ==
                    (c.replaced ? canonical(with_data(archive, 1, new_greeting)) : canonical(archive)))
            << c.name;

        // list_vfs names the same files, with the same suggestions, after
        // its table.
        const run_result listed = run_list_vfs_in(dir.path, {"data.vfs"});
        EXPECT_EQ(listed.status, 0) << c.name << ": " << listed.err;
        EXPECT_EQ(listed.err, "") << c.name;
        EXPECT_EQ(listed.out, ref_listing.out + (count == 0 ? "" : heading(count, false) + block)) << c.name;
    }
}

TEST(UnusedReplacements, AFileAtAnUnsafePathIsNamedWithTheReason) {
    // "/text/../notes.txt" is never looked up (it has a ".." component);
    // data/notes.txt, where it leads, replaces nothing. The warning stays.
    temp_dir dir;
    test_archive a = sample_archive();
    a.folders.push_back({.name = "..", .parent_id = 1});
    a.files.push_back({.name = "notes.txt", .folder_id = 3, .data = "archived notes"});
    write_file(dir / "data.vfs", canonical(a));
    write_file(dir / "data/notes.txt", "new notes");
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("data.vfs"));
    const std::string named = "  " + as_shown("data/notes.txt") +
                              " (the archived file /text/../notes.txt has an unsafe path and is never looked up)\n";
    EXPECT_EQ(r.err,
              "insert_into_vfs: data.vfs: warning: file record 3 has the unsafe path \"/text/../notes.txt\"; it is "
              "not looked up and is kept as stored\n"
              "insert_into_vfs: data.vfs: " +
                  heading(1, true) + named);
    EXPECT_EQ(read_file(dir / "data.vfs"), canonical(a));
    const run_result listed = run_list_vfs_in(dir.path, {"data.vfs"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("\n" + heading(1, false) + named), std::string::npos) << listed.out;
}

TEST(UnusedReplacements, BatchModeNamesThemForEachArchiveAfterItsLines) {
    temp_dir dir;
    write_file(dir / "a.vfs", canonical(sample_archive()));
    write_file(dir / "b.vfs", canonical(sample_archive()));
    write_file(dir / "a/readme.txt.bak", "old");
    write_file(dir / "b/text/greeting.txt", new_greeting);
    write_file(dir / "b/greeting.txt", "too high");
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("a.vfs") + lines_for("b.vfs", "Replacing /text/greeting.txt\n"));
    EXPECT_EQ(r.err, "insert_into_vfs: a.vfs: 1 file in \"a\" matches no archived file and was not used:\n  " +
                         as_shown("a/readme.txt.bak (did you mean a/readme.txt?)") +
                         "\ninsert_into_vfs: b.vfs: 1 file in \"b\" matches no archived file and was not used:\n  " +
                         as_shown("b/greeting.txt (did you mean b/text/greeting.txt?)") + "\n");
}

// Which archived file is suggested, if any: never more than one, and none
// where two are equally likely.
TEST(UnusedReplacements, TheSuggestionIsTheOneLikelyPathOrNone) {
    temp_dir dir;
    test_archive a;
    a.folders = {{.name = ""},
                 {.name = "a", .parent_id = 0},
                 {.name = "b", .parent_id = 0},
                 {.name = "t", .parent_id = 0},
                 {.name = "x", .parent_id = 2}};
    a.files = {{.name = "same.txt", .folder_id = 1, .data = "1"},
               {.name = "same.txt", .folder_id = 2, .data = "2"},
               {.name = "cat1.txt", .folder_id = 3, .data = "3"},
               {.name = "cat2.txt", .folder_id = 3, .data = "4"},
               {.name = "ab", .folder_id = 3, .data = "5"},
               {.name = "deep.txt", .folder_id = 4, .data = "6"},
               {.name = "mapping.dat", .folder_id = 3, .data = "7"},
               {.name = "Mixed.txt", .folder_id = 1, .data = "8"},
               {.name = "mixed.TXT", .folder_id = 1, .data = "9"},
               {.name = "\xc3\x9c"
                        "ber.txt",
                .folder_id = 3,
                .data = "10"},
               {.name = "wall.dds", .folder_id = 5, .data = "11"},
               {.name = "kelvin.txt", .folder_id = 3, .data = "12"},
               {.name = "\xe2\x84\xaa"  // U+212A KELVIN SIGN, whose simple case folding is "k"
                        "ey.txt",
                .folder_id = 3,
                .data = "13"}};
    a.folders.push_back({.name = "textures", .parent_id = 0});
    a.folders.push_back({.name = "\xc3\xbc", .parent_id = 0});  // U+00FC, precomposed
    a.files.push_back({.name = "x.txt", .folder_id = 6, .data = "14"});
    const std::vector<std::byte> bytes = build_vfs(a);
    const parsed_vfs parsed = parse_vfs_file_with_folders(memory_input_file(bytes));
    const std::string folder = path_to_utf8(dir / "data");
    struct suggestion_case {
        std::string stray, suggestion;
        bool other_form = false;
    };
    std::vector<suggestion_case> cases = {
        {"/same.txt", ""},                 // in /a and /b alike
        {"/b/q/same.txt", ""},             // no folder at the end agrees
        {"/q/a/same.txt", "/a/same.txt"},  // "a" agrees
        {"/t/cat3.txt", ""},               // one letter off cat1.txt and cat2.txt alike
        {"/t/catt1.txt", "/t/cat1.txt"},
        {"/t/ac", ""},                         // names of two letters are never "off"
        {"/t/ampping.adt", "/t/mapping.dat"},  // two swaps of neighbours: two edits
        {"/t/mpapnig.dt", ""},                 // three edits
        {"/deep.txt", "/b/x/deep.txt"},
        {"/A/SAME.TXT", "/a/same.txt"},  // the same path in another case wins over /b/same.txt
        {"/a/MIXED.txt", ""},            // two archived files in other cases
        {"/other/cat1.txt.bak", ""},     // an added extension counts in the same folder only
        // Whatever the letter case of the folders on the way.
        {"/T/catt1.txt", "/t/cat1.txt"},
        {"/TEXTURES/wall.dds.dds", "/textures/wall.dds"},
        // The same name in decomposed form (U and a combining diaeresis),
        // as some zip tools write it; in another letter case too.
        {"/t/U\xcc\x88"
         "ber.txt",
         "/t/\xc3\x9c"
         "ber.txt",
         true},
        {"/T/u\xcc\x88"
         "BER.txt",
         "/t/\xc3\x9c"
         "ber.txt",
         true},
        {"/t/\xc3\xbc"
         "ber.txt",
         "/t/\xc3\x9c"
         "ber.txt"},  // precomposed, another case: another case alone
    };
#ifndef _WIN32
    // Names of other lengths in bytes that fold alike: an ASCII name and
    // one beyond ASCII are compared all the same, either way round.
    // (Windows' own folding of the Kelvin sign is the drive's.)
    cases.push_back({"/t/\xe2\x84\xaa"
                     "elvin.txt",
                     "/t/kelvin.txt"});
    cases.push_back({"/t/key.txt", "/t/\xe2\x84\xaa"
                                   "ey.txt"});
    cases.push_back({"/u\xcc\x88/x.txt",  // a folder's name in another Unicode form
                     "/\xc3\xbc/x.txt", true});
    cases.push_back({"/qq/key.txt",  // the same name in another folder, of another length too
                     "/t/\xe2\x84\xaa"
                     "ey.txt"});
#endif
    for (const auto& [stray, suggestion, other_form] : cases) {
        fs::remove_all(dir / "data");
        write_file(dir / ("data" + stray), "x");
        const unused_replacements u = find_unused_replacements(parsed, classify_records(parsed, folder), folder);
#ifdef _WIN32
        if (stray == "/A/SAME.TXT" || stray == "/a/MIXED.txt" ||
            stray == "/t/\xc3\xbc"
                     "ber.txt") {
            EXPECT_EQ(u.count, 0u) << stray << ": found in another case, and used";
            continue;
        }
#endif
        ASSERT_EQ(u.count, 1u) << stray;
        ASSERT_EQ(u.shown.size(), 1u) << stray;
        EXPECT_EQ(u.shown[0].inner, stray);
        EXPECT_EQ(u.shown[0].suggestion, suggestion) << stray;
        EXPECT_EQ(u.shown[0].other_form, other_form) << stray;
    }
}

TEST(UnusedReplacements, UsedIsWhereTheRecordsPathLeads) {
    // "/sub/./a.txt" and "//b.txt" are looked up as data/sub/./a.txt and
    // data//b.txt, which the file system finds at data/sub/a.txt and
    // data/b.txt: those files are used.
    temp_dir dir;
    test_archive a;
    a.folders = {{.name = ""},
                 {.name = "sub", .parent_id = 0},
                 {.name = ".", .parent_id = 1},
                 {.name = "", .parent_id = 0}};
    a.files = {{.name = "a.txt", .folder_id = 2, .data = "a"}, {.name = "b.txt", .folder_id = 3, .data = "b"}};
    const std::vector<std::byte> bytes = build_vfs(a);
    const parsed_vfs parsed = parse_vfs_file_with_folders(memory_input_file(bytes));
    ASSERT_EQ(inner_path(parsed, parsed.files[0]), "/sub/./a.txt");
    ASSERT_EQ(inner_path(parsed, parsed.files[1]), "//b.txt");
    write_file(dir / "data/sub/a.txt", "new a");
    write_file(dir / "data/b.txt", "new b");
    write_file(dir / "data/sub/c.txt", "stray");
    const std::string folder = path_to_utf8(dir / "data");
    const std::vector<record_kind> kinds = classify_records(parsed, folder);
    ASSERT_EQ(kinds, (std::vector<record_kind>{record_kind::replaced, record_kind::replaced}));
    const unused_replacements u = find_unused_replacements(parsed, kinds, folder);
    EXPECT_EQ(u.count, 1u);
    ASSERT_EQ(u.shown.size(), 1u);
    EXPECT_EQ(u.shown[0].inner, "/sub/c.txt");

    // A ".." takes back the component before it: the place of
    // "/sub/../sub/c.txt" is data/sub/c.txt (the plan never looks up such
    // a path, but the walk takes the decisions as they are given).
    test_archive up;
    up.folders = {{.name = ""}, {.name = "sub", .parent_id = 0}, {.name = "..", .parent_id = 1}};
    up.folders.push_back({.name = "sub", .parent_id = 2});
    up.files = {{.name = "c.txt", .folder_id = 3, .data = "c"}};
    const std::vector<std::byte> up_bytes = build_vfs(up);
    const parsed_vfs up_parsed = parse_vfs_file_with_folders(memory_input_file(up_bytes));
    ASSERT_EQ(inner_path(up_parsed, up_parsed.files[0]), "/sub/../sub/c.txt");
    std::vector<std::string> named;
    for (const unused_replacement& w : find_unused_replacements(up_parsed, {record_kind::replaced}, folder).shown)
        named.push_back(w.inner);
    EXPECT_EQ(named, (std::vector<std::string>{"/b.txt", "/sub/a.txt"}));
}

// A folder that the plan listed is not listed again: the listing it kept
// stands for the folder (here one that names a file the folder no longer
// holds, and not the one it holds now); a folder it did not list is.
TEST(UnusedReplacements, TheWalkTakesTheListingsThePlanKept) {
    temp_dir dir;
    write_file(dir / "data/sub/now.txt", "x");
    write_file(dir / "data/other/stray.txt", "x");
    const std::string folder = path_to_utf8(dir / "data");
    const folder_listings kept = {{folder + "/sub", {{"listed.txt", entry_type::file}}}};
    std::vector<std::string> named;
    for (const unused_replacement& u : find_unused_replacements(parsed_vfs{}, {}, folder, 20, &kept).shown)
        named.push_back(u.inner);
    EXPECT_EQ(named, (std::vector<std::string>{"/other/stray.txt", "/sub/listed.txt"}));
}

TEST(UnusedReplacements, APlaceIsWhereTheFileSystemFindsARecordsPath) {
    struct place_case {
        std::string inner;
        std::optional<std::string> posix;
        std::optional<std::string> windows;
    };
    const std::vector<place_case> cases = {
        {"/text/greeting.txt", "/text/greeting.txt", "/text/greeting.txt"},
        {"/a/./b//c.txt", "/a/b/c.txt", "/a/b/c.txt"},
        {"/a/../c.txt", "/c.txt", "/c.txt"},
        {"/../c.txt", std::nullopt, std::nullopt},  // out of the folder
        {"/a/", std::nullopt, std::nullopt},        // a folder
        {"/a/..", std::nullopt, std::nullopt},
        {"assets/a.txt", "assets/a.txt", "assets/a.txt"},  // the folder "dataassets"
        {"assets/../a.txt", std::nullopt, std::nullopt},
        {"./a.txt", "./a.txt", "./a.txt"},  // "data." + "/a.txt": a folder of its own
        {"/sub\\x.bin", "/sub\\x.bin", "/sub/x.bin"},
        {"/x.bin:stream", "/x.bin:stream", "/x.bin"},
        {"/C:/x.bin", "/C:/x.bin", std::nullopt},
        {"/a.txt. ", "/a.txt. ", "/a.txt"},
        {"/dir./x.bin", "/dir./x.bin", "/dir/x.bin"},  // Windows drops them from folders too
        {"/v1.0./x.bin", "/v1.0./x.bin", "/v1.0/x.bin"},
        {"/v1.0. /x.bin", "/v1.0. /x.bin", "/v1.0. /x.bin"},  // a folder's trailing space stays
        {"/a/../b./..", std::nullopt, std::nullopt},
        {"/...", "/...", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt, std::nullopt},
    };
    for (const place_case& c : cases) {
        EXPECT_EQ(replacement_place(c.inner, false), c.posix) << c.inner;
        EXPECT_EQ(replacement_place(c.inner, true), c.windows) << c.inner << " (Windows)";
    }
}

// A replacement folder that is missing beside one whose name differs in
// letter case alone: Windows takes it for the folder (its files are used);
// elsewhere both programs say that it is there and not used.
TEST(UnusedReplacements, AFolderInAnotherLetterCaseIsNamed) {
    temp_dir dir;
    write_file(dir / "data.vfs", canonical(sample_archive()));
    write_file(dir / "Data/text/greeting.txt", new_greeting);
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    const run_result listed = run_list_vfs_in(dir.path, {"data.vfs"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    if (host_uses_windows_rules) {
        EXPECT_EQ(r.out, lines_for("data.vfs", "Replacing /text/greeting.txt\n"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lines_of(listed.out).back().find("1 to be replaced") != std::string::npos, true) << listed.out;
        return;
    }
    EXPECT_EQ(r.out, lines_for("data.vfs"));
    const std::string words = "there is no replacement folder \"data\", but there is \"Data\": names here tell letter "
                              "case apart, so nothing in it ";
    EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: " + words + "was used; rename it to \"data\"\n");
    EXPECT_EQ(lines_of(listed.out).back(), words + "will be used; rename it to \"data\"");
    // From another folder, the folders are named as seen from the archive's.
    const run_result from_above =
        run_list_vfs_in(dir.path.parent_path(), {path_to_utf8(dir.path.filename()) + "/data.vfs"});
    EXPECT_EQ(lines_of(from_above.out).back(), words + "will be used; rename it to \"data\"");
}

// Windows drops the trailing dots and spaces of every component of a path:
// the modder's data\dir\x.bin is the archived /dir./x.bin, used and not
// named. Elsewhere such a folder is a name of its own.
TEST(UnusedReplacements, AFolderWhoseNameEndsInADot) {
    test_archive a;
    a.folders = {{.name = ""}, {.name = "dir.", .parent_id = 0}, {.name = "v1.0.", .parent_id = 0}};
    a.files = {{.name = "x.bin", .folder_id = 1, .data = "x"}, {.name = "y.bin", .folder_id = 2, .data = "y"}};
    temp_dir dir;
    write_file(dir / "data.vfs", canonical(a));
    write_file(dir / "data/dir/x.bin", "new x");
    write_file(dir / "data/v1.0/y.bin", "new y");
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    if (host_uses_windows_rules) {
        EXPECT_EQ(r.out, lines_for("data.vfs", "Replacing /dir./x.bin\nReplacing /v1.0./y.bin\n"));
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.out, lines_for("data.vfs"));
        EXPECT_EQ(
            r.err,
            "insert_into_vfs: data.vfs: " + heading(2, true) +
                "  data/dir/x.bin (did you mean data/dir./x.bin?)\n  data/v1.0/y.bin (did you mean data/v1.0./y.bin?)\n");
    }
}
