// What only Windows shows: letter case in the batch listing, names with
// non-ASCII letters on their way to the file system, and the names that
// Windows gives a meaning of its own (devices, backslashes, colons). The
// rules are checked on every host; the runs of the real tool only where it
// is a Windows program (in CI: cross-built and run under Wine).
#include <gtest/gtest.h>

#include <algorithm>

#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "insert_into_vfs.h"
#include "test_support.h"
#include "vfs_builder.h"
#include "vfs_rebuild.h"

using namespace vfs_test;

TEST(WindowsRules, NamesEqualButForLetterCaseAreOneBatchArchive) {
    struct batch_case {
        std::vector<std::string> names;
        std::vector<std::string> archives;
    };
    const std::vector<batch_case> cases = {
        // The name listed as an archive is kept, in its own letter case.
        {{"data.vfs.original", "DATA.VFS"}, {"DATA.VFS"}},
        {{"DATA.vfs.original", "Data.Vfs", "data.VFS.ORIGINAL"}, {"Data.Vfs"}},
        // With none listed as an archive, the first in code-point order.
        {{"b.vfs.original", "b.VFS.original", "B.VFS.ORIGINAL"}, {"B.VFS"}},
        // A backup whose suffix differs in letter case is still a backup,
        // never an archive of its own.
        {{"x.vfs.ORIGINAL"}, {"x.vfs"}},
        {{"x.vfs", "X.VFS.Original"}, {"x.vfs"}},
        // What a "*.vfs" pattern also returns under Windows: hidden names,
        // and long names whose 8.3 alias (LONGNA~1.VFS) matches.
        {{".hidden.VFS", ".h.vfs.ORIGINAL", "longname.vfsx", "x.vfs.originalx", "x.vfs.orig"}, {}},
        // Distinct archives stay in code-point order, upper case first.
        {{"b.vfs", "A.vfs", "a.vfs.original", "c.VFS"}, {"A.vfs", "b.vfs", "c.VFS"}},
    };
    for (const batch_case& c : cases) {
        std::string listed;
        for (const std::string& n : c.names) listed += n + " ";
        EXPECT_EQ(vfs::select_batch_archives(c.names, true), c.archives) << listed;
    }
}

TEST(WindowsRules, DeviceNamesBackslashesAndColonsAreRefused) {
    struct path_case {
        std::string inner;
        bool safe_on_windows;
    };
    const std::vector<path_case> cases = {
        {"/sub/file.txt", true},
        {"/sub\\file.txt", false},
        {"\\\\server\\share\\x", false},
        {"/x.bin:stream", false},
        {"/D:/x.bin", false},
        {"/aux/file.txt", false},  // as a folder too
        {"/NUL.tar.gz", false},
        {"/PRN . .", false},
        {"/ConOut$", false},
        {"/lpt3", false},
        {"/COM\xC2\xB9", false},  // superscript one
        {"/lpt\xC2\xB3.log", false},
        {"/COM\xC2\xB4", true},  // an acute accent, no digit
        {"/COM10", true},
        {"/LPT", true},
        {"/auxiliary.txt", true},
        {"/nul_but_not.txt", true},
    };
    for (const path_case& c : cases) {
        EXPECT_EQ(vfs::is_safe_inner_path(c.inner, false, true), c.safe_on_windows) << c.inner;
        // Elsewhere these are ordinary names.
        EXPECT_TRUE(vfs::is_safe_inner_path(c.inner, false, false)) << c.inner;
    }
}

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// An archive whose root folder has an empty name, with one file per name.
test_archive root_files(const std::vector<std::string>& names) {
    test_archive a;
    a.folders = {{.name = ""}};
    for (const std::string& n : names) a.files.push_back({.name = n, .data = "stored " + n});
    return a;
}

test_archive with_data(test_archive a, size_t file, const std::string& data) {
    a.files[file].data = data;
    a.files[file].chunk_table.reset();
    return a;
}

}  // namespace

TEST(WindowsEndToEnd, BatchModeIgnoresLetterCase) {
    temp_dir dir;
    const std::string data = canonical(root_files({"d.bin"}));
    const std::string mixed = canonical(root_files({"m.bin"}));
    const std::string both = canonical(root_files({"b.bin"}));
    write_file(dir / "DATA.VFS", data);                  // first run
    write_file(dir / "mixed.vfs.ORIGINAL", mixed);       // backup only
    write_file(dir / "both.vfs", "earlier output");      // archive and backup,
    write_file(dir / "Both.Vfs.Original", both);         // in other letter case
    write_file(dir / "longname.vfsx", "not an archive");  // alias LONGNA~1.VFS
    write_file(dir / ".hidden.VFS", "not looked at");

    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, lines_for("DATA.VFS") + lines_for("both.vfs") + lines_for("mixed.vfs"));
    EXPECT_EQ(list_dir(dir.path),
              (std::vector<std::string>{".hidden.VFS", "Both.Vfs.Original", "DATA.VFS", "DATA.VFS.original",
                                        "both.vfs", "insert_into_vfs", "longname.vfsx", "mixed.vfs",
                                        "mixed.vfs.ORIGINAL"}));
    for (const auto& [name, content] :
         {std::pair{"DATA.VFS", data}, {"both.vfs", both}, {"mixed.vfs", mixed}, {"mixed.vfs.ORIGINAL", mixed},
          {"Both.Vfs.Original", both}, {"DATA.VFS.original", data}})
        EXPECT_EQ(read_file(dir / name), content) << name;
}

TEST(WindowsEndToEnd, NonAsciiNamesReachTheFileSystem) {
    temp_dir dir;
    test_archive a;
    a.folders = {{.name = ""}, {.name = "ünïcode", .parent_id = 0}};
    a.files = {{.name = "ß.txt", .folder_id = 1, .data = "stored ß"}, {.name = "plain.bin", .data = "stored plain"}};
    const std::string original = canonical(a);
    const std::string rebuilt = canonical(with_data(a, 0, "new Grüße"));
    write_file(dir / "é.vfs", original);
    write_file(dir / "é/ünïcode/ß.txt", "new Grüße");

    // Batch mode: the name comes from the listing.
    const run_result batch = run_tool_in(dir.path);
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(batch.out, lines_for("é.vfs", "Replacing /ünïcode/ß.txt\n"));
    EXPECT_EQ(read_file(dir / "é.vfs.original"), original);
    EXPECT_EQ(read_file(dir / "é.vfs"), rebuilt);

    // Argument mode: the name comes from the command line, here as the
    // backup's name.
    write_file(dir / "é.vfs", "earlier output");
    const run_result argument = run_tool_in(dir.path, {"é.vfs.original"});
    EXPECT_EQ(argument.status, 0) << argument.err;
    EXPECT_EQ(argument.out, batch.out);
    EXPECT_EQ(read_file(dir / "é.vfs"), rebuilt);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"insert_into_vfs", "é", "é.vfs", "é.vfs.original"}));
}

TEST(WindowsEndToEnd, NonAsciiLetterCaseNamesOneArchive) {
    // "Ä.VFS" and "ä.vfs.original" are one archive and its backup to the
    // Windows file system: rebuilt once, under the archive's name.
    temp_dir dir;
    const std::string backup = canonical(root_files({"x.bin"}));
    write_file(dir / "ä.vfs.original", backup);
    write_file(dir / "Ä.VFS", "earlier output");
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("Ä.VFS"));
    EXPECT_EQ(read_file(dir / "Ä.VFS"), backup);
    EXPECT_EQ(read_file(dir / "ä.vfs.original"), backup);
}

TEST(WindowsEndToEnd, AnArchiveWithTheReadOnlyAttributeIsRefused) {
    const std::string original = canonical(root_files({"x.bin"}));
    for (const bool first_run : {true, false}) {
        const std::string context = first_run ? "first run" : "later run";
        temp_dir dir;
        const std::string archive = first_run ? original : "output of an earlier run";
        write_file(dir / "data.vfs", archive);
        if (!first_run) write_file(dir / "data.vfs.original", original);
        write_file(dir / "data/x.bin", "replacement");
        ASSERT_TRUE(SetFileAttributesW((dir / "data.vfs").c_str(), FILE_ATTRIBUTE_READONLY));
        const run_result r = run_tool_in(dir.path);
        EXPECT_EQ(r.status, 1) << context;
        EXPECT_EQ(r.out, "") << context;
        EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: the archive may not be written (read-only attribute); nothing "
                         "was changed\n")
            << context;
        EXPECT_EQ(read_file(dir / "data.vfs"), archive) << context;
        EXPECT_EQ(std::filesystem::exists(dir / "data.vfs.original"), !first_run) << context;
        SetFileAttributesW((dir / "data.vfs").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

TEST(WindowsEndToEnd, ANameBeginningWithASlashIsNoOption) {
    // A path from the root of the current drive, not "option games/data.vfs";
    // there is no such archive, which is nothing to do.
    temp_dir dir;
    for (const std::string name : {"/games/data.vfs", "/h"}) {
        const run_result r = run_tool_in(dir.path, {name});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.out + r.err, "") << name;
    }
}

TEST(WindowsEndToEnd, DeviceNamesBackslashesAndColonsAreNeverLookedUp) {
    // Were these looked up, AUX and COM1 would block (under Wine) or read a
    // device, "nul" would read as an empty file, and "sub\x.bin" would
    // find data/sub/x.bin.
    temp_dir dir;
    const std::vector<std::string> unsafe = {"AUX", "com1.txt", "nul", "Con .log", "sub\\x.bin", "x.bin:stream"};
    std::vector<std::string> names = unsafe;
    names.push_back("keep.bin");
    const test_archive a = root_files(names);
    write_file(dir / "data.vfs", canonical(a));
    write_file(dir / "data/sub/x.bin", "must not be used");
    write_file(dir / "data/x.bin", "must not be used");
    write_file(dir / "data/keep.bin", "replaced");

    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("data.vfs", "Replacing /keep.bin\n"));
    for (const std::string& n : unsafe)
        EXPECT_NE(r.err.find("has the unsafe path \"/" + n + "\""), std::string::npos) << n << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), static_cast<long>(unsafe.size())) << r.err;
    EXPECT_EQ(read_file(dir / "data.vfs"), canonical(with_data(a, unsafe.size(), "replaced")));
}

#endif
