// The command line and what is printed: options, usage errors and help;
// the start without the tool's own folder; names from archives and from the
// file system shown with their control characters and invalid bytes escaped.
#include <algorithm>

#include <sstream>

#include <gtest/gtest.h>

#include "console_program.h"
#include "file_io_platform.h"
#include "file_paths.h"
#include "insert_into_vfs.h"
#include "printable_text.h"
#include "sample_archive.h"
#include "test_support.h"
#include "version.h"
#include "vfs_builder.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

using namespace vfs;
using namespace vfs_test;

TEST(PrintableText, ControlCharactersAndInvalidBytesAreEscaped) {
    struct text_case {
        std::string text;
        std::string shown;
    };
    const std::vector<text_case> cases = {
        {"/sub/plain name.txt", "/sub/plain name.txt"},
        {"", ""},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x01\x1f ~", "\\x01\\x1f ~"},
        {"esc\x1b[2J", "esc\\x1b[2J"},
        {"tab\tcr\rlf\n", "tab\\x09cr\\x0dlf\\x0a"},
        {"del\x7f", "del\\x7f"},
        {"\xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", "\\x80 \\x85 \\x9b \\x9f"},  // U+0080 to U+009F
        {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"back\\slash \\x41", "back\\slash \\x41"},  // a backslash is no escape of its own
        // Bytes that are no UTF-8: each shows as its own value.
        {"bad\xff", "bad\\xff"},
        {"\x85", "\\x85"},                    // a lone continuation byte
        {"cut \xe2\x82", "cut \\xe2\\x82"},   // a sequence cut short
        {"\xc0\xaf", "\\xc0\\xaf"},           // an overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a UTF-16 surrogate
        {"\xc3(", "\\xc3("},
        // The controls of the writing direction: embeddings and overrides
        // U+202A to U+202E, isolates U+2066 to U+2069; their neighbours stay.
        {"abc\xe2\x80\xaetxt.exe", "abc\\u202etxt.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
        {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"\x1b\xe2\x80\xae\xff", "\\x1b\\u202e\\xff"},  // beside the other escapes
    };
    for (const text_case& c : cases) EXPECT_EQ(printable_text(c.text), c.shown) << c.shown;
}

TEST(ParseOneArgument, ANameMayLookLikeAnOption) {
    // Windows programs take "/x" for options by custom; here, as on every
    // other system, it is a path. "--" ends the options.
    struct parse_case {
        std::vector<std::string> args;
        std::optional<int> status;  // nullopt: the run goes on with `name`
        std::string name;
    };
    const std::vector<parse_case> cases = {
        {{"data.vfs"}, std::nullopt, "data.vfs"},
        {{"/games/data.vfs"}, std::nullopt, "/games/data.vfs"},
        {{"/h"}, std::nullopt, "/h"},
        {{"--", "-x.vfs"}, std::nullopt, "-x.vfs"},
        {{"--", "--help"}, std::nullopt, "--help"},
        {{"-h"}, 0, ""},
        {{"--version"}, 0, ""},
        {{"--", "--version"}, std::nullopt, "--version"},
        {{"-x.vfs"}, 2, ""},
    };
    const one_argument_command command{"prog", "A test.", "name", "The name."};
    for (const parse_case& c : cases) {
        std::vector<std::string> words = {"prog"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        command_line line(words);
        std::string name;
        std::ostringstream out, err;
        const std::optional<int> status = parse_one_argument(command, line.argc(), line.argv.data(), name, out, err);
        EXPECT_EQ(status, c.status) << testing::PrintToString(c.args);
        // Help (or the version) on standard output, a usage error on the
        // error stream.
        const bool version = c.args == std::vector<std::string>{"--version"};
        EXPECT_EQ(out.str().find("Usage:") != std::string::npos, c.status == 0 && !version)
            << testing::PrintToString(c.args);
        if (version) {
            EXPECT_EQ(out.str(), "prog " VFS_VERSION "\n");
        }
        EXPECT_EQ(err.str().find("Usage:") != std::string::npos, c.status == 2) << testing::PrintToString(c.args);
        EXPECT_EQ(name, c.name) << testing::PrintToString(c.args);
    }
}

TEST(StartUp, WithoutTheToolsFolderOnlyHelpVersionAndUsageWork) {
    // As where /proc is missing (a minimal container, a chroot): the path
    // of the running executable cannot be learned.
    struct start_case {
        std::vector<std::string> args;
        int status;
        bool help;
        std::string err;
    };
    const std::string cannot = "insert_into_vfs: cannot find the tool's own folder: no /proc here\n";
    const std::vector<start_case> cases = {
        {{}, 1, false, cannot},
        {{"data.vfs"}, 1, false, cannot},
        {{"--help"}, 0, true, ""},
        {{"--version"}, 0, false, ""},
        {{"--foo"}, 2, false, "insert_into_vfs: The following argument was not expected: --foo\n"},
    };
    const auto no_executable = []() -> std::filesystem::path { throw std::runtime_error("no /proc here"); };
    for (const start_case& c : cases) {
        std::vector<std::string> words = {"insert_into_vfs"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        command_line line(words);
        std::ostringstream out_stream, err_stream;
        const int status =
            vfs::run_insert_into_vfs(line.argc(), line.argv.data(), no_executable, {&out_stream, &err_stream});
        const std::string out = out_stream.str();
        const std::string err = err_stream.str();
        const std::string context = testing::PrintToString(c.args);
        EXPECT_EQ(status, c.status) << context;
        EXPECT_EQ(out.find("Usage:") != std::string::npos, c.help) << context << ": " << out;
        if (c.args == std::vector<std::string>{"--version"}) {
            EXPECT_EQ(out, "insert_into_vfs " VFS_VERSION "\n");
        }
        // A usage error comes after the usage line.
        EXPECT_EQ(c.status == 2 ? err.substr(err.find('\n') + 1) : err, c.err) << context;
    }
}

TEST(CommandLineEndToEnd, UsageHelpAndNamesThatLookLikeOptions) {
    temp_dir dir;
    const std::string sample = canonical(sample_archive());
    write_file(dir / "a.vfs", sample);
    write_file(dir / "-dash.vfs", sample);
    const run_result help = run_tool_in(dir.path, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Name of vfs file to rebuild (required)."), std::string::npos) << help.out;
    EXPECT_TRUE(help.out.starts_with("insert_into_vfs " VFS_VERSION)) << help.out;
    // The name is optional, and the text says what happens without one
    // and where a name is looked up.
    EXPECT_NE(help.out.find("\nUsage: insert_into_vfs [OPTIONS] [vfs_filename]\n"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("REQUIRED"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("vfs_filename may be left out: then every archive in the folder that holds the tool\n"),
              std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("A name is taken relative to the folder that holds the tool, not to the current folder"),
              std::string::npos)
        << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(run_tool_in(dir.path, {"-h"}).out, help.out);
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    // The version alone, on one line; the archives are left alone.
    const run_result version = run_tool_in(dir.path, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "insert_into_vfs " VFS_VERSION "\n");
    EXPECT_EQ(version.err, "");

    struct usage_error {
        std::vector<std::string> args;
        std::string error;  // the line after the usage line
    };
    const std::string one = "insert_into_vfs: The following argument was not expected: ";
    const std::vector<usage_error> cases = {
        {{"--foo"}, one + "--foo"},  // alone, where the name would be
        {{"--foo", "a.vfs"}, one + "--foo"},
        {{"a.vfs", "--foo=1"}, one + "--foo=1"},
        {{"-x"}, one + "-x"},
        {{"-dash.vfs"}, one + "-dash.vfs"},  // "--" first makes it a name
        // Names and an option: the option is what is wrong.
        {{"a.vfs", "b.vfs", "--foo"}, "insert_into_vfs: The following arguments were not expected: b.vfs --foo"},
        {{"a.vfs", "-x", "b.vfs"}, "insert_into_vfs: The following arguments were not expected: -x b.vfs"},
        {{"--", "a.vfs", "--"}, one + "--"},
        {{"--"}, "insert_into_vfs: vfs_filename is required"},
        {{"--\x1b[2J"}, one + "--\\x1b[2J"},
    };
    for (const usage_error& c : cases) {
        const std::string context = testing::PrintToString(c.args);
        const run_result r = run_tool_in(dir.path, c.args);
        EXPECT_EQ(r.status, 2) << context;
        EXPECT_EQ(r.out, "") << context;
        EXPECT_EQ(r.err.rfind("Usage:", 0), 0u) << context << ": " << r.err;
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), c.error + "\n") << context;
    }
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"-dash.vfs", "a.vfs", "insert_into_vfs"}));

    // Names that look like options.
    const run_result dash = run_tool_in(dir.path, {"--", "-dash.vfs"});
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(dash.out, lines_for("-dash.vfs"));
    EXPECT_EQ(read_file(dir / "-dash.vfs.original"), sample);
    const std::string absolute = vfs::path_to_utf8(dir / "a.vfs");
    const run_result slash = run_tool_in(dir.path, {absolute});
    EXPECT_EQ(slash.status, 0) << slash.err;
    EXPECT_EQ(slash.out, lines_for(absolute));
    EXPECT_EQ(read_file(dir / "a.vfs.original"), sample);
}

// Several archives dropped onto the tool at once (or named): one line that
// says nothing was done and how to go on, and nothing is touched.
TEST(CommandLineEndToEnd, SeveralArchivesAtOnceRebuildNone) {
    temp_dir dir;
    const std::string sample = canonical(sample_archive());
    write_file(dir / "a.vfs", sample);
    write_file(dir / "b.vfs", sample);
    const std::string how = " files were given at once; nothing was rebuilt. Drop (or name) one archive at a time, "
                            "or none: a double-click rebuilds every archive in the tool's folder\n";
    const std::string absolute = vfs::path_to_utf8(dir / "b.vfs");
    struct several_case {
        std::vector<std::string> args;
        std::string count;
    };
    const std::vector<several_case> cases = {
        {{"a.vfs", "b.vfs"}, "2"},
        {{absolute, vfs::path_to_utf8(dir / "a.vfs"), "missing.vfs"}, "3"},
        {{"a.vfs", "not an archive.txt"}, "2"},
        {{"--", "a.vfs", "b.vfs"}, "2"},
    };
    for (const several_case& c : cases) {
        const run_result r = run_tool_in(dir.path, c.args);
        const std::string context = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 2) << context;
        EXPECT_EQ(r.out, "") << context;
        EXPECT_EQ(r.err, "insert_into_vfs: " + c.count + how) << context;
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.vfs", "b.vfs", "insert_into_vfs"})) << context;
    }
}

#ifdef _WIN32

TEST(CommandLineEndToEnd, ANameBeginningWithASlashIsNoOption) {
    // A path from the root of the current drive, not "option games/data.vfs";
    // there is no such archive, which is nothing to do.
    temp_dir dir;
    for (const std::string name : {"/games/data.vfs", "/h"}) {
        const run_result r = run_tool_in(dir.path, {name});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_TRUE(r.err.starts_with("insert_into_vfs: nothing to do: ")) << name << ": " << r.err;
        EXPECT_TRUE(is_one_line(r.err)) << name << ": " << r.err;
    }
    // In the root folder of the tool's own drive.
    const run_result r = run_tool_in(dir.path, {"/games/data.vfs"});
    const std::string drive = vfs::path_to_utf8(dir.path.root_name());
    EXPECT_EQ(r.err,
              "insert_into_vfs: nothing to do: no \"data.vfs\" or \"data.vfs.original\" in \"" + drive + "\\games\"\n");
}

TEST(SystemName, EveryNameReachesTheSystemAbsoluteAndWithoutLengthLimit) {
    const std::wstring here = std::filesystem::current_path().wstring();
    ASSERT_EQ(here.substr(1, 2), L":\\") << "the tests run from a folder on a drive";
    const std::wstring deep = L"C:\\" + std::wstring(150, L'a') + L"\\" + std::wstring(150, L'b') + L"\\data.vfs";
    struct name_case {
        std::wstring name;
        std::wstring system;
    };
    const std::vector<name_case> cases = {
        {L"data.vfs", L"\\\\?\\" + here + L"\\data.vfs"},
        {L"data/sub/f.bin", L"\\\\?\\" + here + L"\\data\\sub\\f.bin"},
        {L"C:/games/old/../data.vfs", L"\\\\?\\C:\\games\\data.vfs"},
        {deep, L"\\\\?\\" + deep},
        {L"\\\\server\\share\\games\\data.vfs", L"\\\\?\\UNC\\server\\share\\games\\data.vfs"},
        {L"\\\\?\\C:\\games\\data.vfs", L"\\\\?\\C:\\games\\data.vfs"},
        {L"\\\\.\\COM1", L"\\\\.\\COM1"},
    };
    for (const name_case& c : cases)
        EXPECT_TRUE(system_name(c.name) == c.system)
            << path_to_utf8(c.name) << " -> " << path_to_utf8(system_name(c.name)) << ", not "
            << path_to_utf8(c.system);
}

namespace {

// The names in a folder whose path may be longer than the C runtime's
// folder listing takes.
std::vector<std::string> names_in_deep_folder(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    const HANDLE h = FindFirstFileW(system_name(dir / "*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return {"(cannot list " + path_to_utf8(dir) + ")"};
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(path_to_utf8(name));
    } while (FindNextFileW(h, &found));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(CommandLineEndToEnd, AnArchiveDroppedOntoTheToolFromADeepFolder) {
    // An archive dragged onto the .exe arrives as its full Windows path,
    // while the current folder is elsewhere. The archive's folder lies more
    // than 300 characters deep, beyond the classic limit of 260; the tool's
    // own folder (the current directory while it runs) does not.
    temp_dir root;
    const std::filesystem::path deep =
        root.path / std::string(100, 'a') / std::string(100, 'b') / ("game folder " + std::string(100, 'c'));
    std::filesystem::create_directories(deep);
    ASSERT_GT(deep.wstring().size(), 300u);
    test_archive a;
    a.folders = {{.name = ""}, {.name = "sub", .parent_id = 0}};
    a.files = {{.name = "f.bin", .folder_id = 1, .data = "stored"}, {.name = "g.bin", .data = "kept"}};
    const std::string original = canonical(a);
    const std::string rebuilt = canonical(with_data(a, 0, "replaced"));
    write_file(deep / "data.vfs", original);
    write_file(deep / "data/sub/f.bin", "replaced");
    std::filesystem::create_directory(root / "tool");
    const std::filesystem::path exe = root / "tool/insert_into_vfs.exe";
    std::filesystem::copy_file(INSERT_INTO_VFS_EXE, exe);

    const std::string dropped = path_to_utf8(deep / "data.vfs");
    ASSERT_EQ(dropped.find('/'), std::string::npos) << "not a Windows path: " << dropped;
    for (const char* run : {"first run", "later run"}) {
        const run_result r = run_program(exe, {dropped}, root.path);
        EXPECT_EQ(r.status, 0) << run << ": " << r.err;
        EXPECT_EQ(r.err, "") << run;
        EXPECT_EQ(r.out, lines_for(dropped, "Replacing /sub/f.bin\n")) << run;
        EXPECT_EQ(read_file(deep / "data.vfs"), rebuilt) << run;
        EXPECT_EQ(read_file(deep / "data.vfs.original"), original) << run;
        EXPECT_EQ(names_in_deep_folder(deep), (std::vector<std::string>{".data.vfs.insert_into_vfs-state", "data",
                                                                        "data.vfs", "data.vfs.original"}))
            << run;
    }
    // Short enough again for the removal of the test folder.
    std::filesystem::rename(root / std::string(100, 'a'), root / "a");
}

#else

// Windows allows no control characters in file names; the escaping itself
// is the same code there and is tested on its own.

TEST(PrintedNames, ControlCharactersReachNoTerminalRaw) {
    struct name_case {
        std::string raw;
        std::string shown;
    };
    const std::vector<name_case> cases = {
        {"esc\x1b[2J", "esc\\x1b[2J"},
        {"tab\tx", "tab\\x09x"},
        {"line\nInjected: fake line", "line\\x0aInjected: fake line"},
        {"cr\rx", "cr\\x0dx"},
        {"del\x7f", "del\\x7f"},
        {"nel\xc2\x85 csi\xc2\x9b", "nel\\x85 csi\\x9b"},
        {"plain \\ \xc3\xa9\xc2\xa0", "plain \\ \xc3\xa9\xc2\xa0"},  // printed as it is
        {"gpj\xe2\x80\xae"
         "exe.bin",
         "gpj\\u202eexe.bin"},
    };
    for (const name_case& c : cases) {
        temp_dir dir;
        // The name as a file name in the folder "sub", and the same name
        // below "..", which is never looked up.
        test_archive a;
        a.folders = {{.name = ""}, {.name = "sub", .parent_id = 0}, {.name = "..", .parent_id = 0}};
        a.files = {{.name = c.raw, .folder_id = 1, .data = "kept"}, {.name = c.raw, .folder_id = 2, .data = "unsafe"}};
        const std::string archive = "n" + c.raw + ".vfs";
        const std::string shown_archive = "n" + c.shown + ".vfs";
        write_file(dir / archive, canonical(a));
        write_file(dir / ("n" + c.raw + "/sub/" + c.raw), "replacement");
        const std::string warning = "insert_into_vfs: " + shown_archive +
                                    ": warning: file record 1 has the unsafe path \"/../" + c.shown +
                                    "\"; it is not looked up and is kept as stored\n";

        const run_result run = run_tool_in(dir.path, {archive});
        EXPECT_EQ(run.status, 0) << c.shown << ": " << run.err;
        EXPECT_EQ(run.out, lines_for(shown_archive, "Replacing /sub/" + c.shown + "\n")) << c.shown;
        EXPECT_EQ(run.err, warning) << c.shown;

        const run_result listed = run_program(LIST_VFS_EXE, {archive}, dir.path);
        EXPECT_EQ(listed.status, 0) << c.shown << ": " << listed.err;
        const std::string replacement_path = "n" + c.shown + "/sub/" + c.shown;
        EXPECT_NE(listed.out.find("  as is   " + replacement_path + "  [replaced by 11 bytes]\n"), std::string::npos)
            << c.shown << "\n"
            << listed.out;
        EXPECT_NE(listed.out.find("  as is   n" + c.shown + "/../" + c.shown + "  [unsafe path"), std::string::npos)
            << c.shown << "\n"
            << listed.out;
        EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 4) << c.shown << "\n" << listed.out;

        // Errors name the archive and the replacement path.
        std::filesystem::remove(dir / ("n" + c.raw + "/sub/" + c.raw));
        std::filesystem::create_directory(dir / ("n" + c.raw + "/sub/" + c.raw));
        const std::string problem =
            "cannot read the replacement file: \"" + replacement_path + "\" is not a regular file\n";
        const run_result failed = run_tool_in(dir.path, {archive});
        EXPECT_EQ(failed.status, 1) << c.shown;
        EXPECT_EQ(failed.out, "Rebuilding binary blob while replacing files, this takes some time...\nReplacing /sub/" +
                                  c.shown + "\n")
            << c.shown;
        EXPECT_EQ(failed.err, "insert_into_vfs: " + shown_archive + ": " + problem) << c.shown;
        const run_result list_failed = run_program(LIST_VFS_EXE, {archive}, dir.path);
        EXPECT_EQ(list_failed.status, 1) << c.shown;
        EXPECT_EQ(list_failed.err, "list_vfs: " + shown_archive + ": " + problem) << c.shown;
    }
}

TEST(PrintedNames, BytesThatAreNoUtf8ShowAsTheirValues) {
    // File-system names may hold any bytes; names inside an archive are
    // checked UTF-8.
    temp_dir dir;
    test_archive a;
    a.folders = {{.name = ""}};
    a.files = {{.name = "f", .data = "f"}};
    write_file(dir / "bad\xff\x85.vfs", canonical(a));
    const run_result run = run_tool_in(dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, lines_for("bad\\xff\\x85.vfs"));
    const run_result missing = run_program(LIST_VFS_EXE, {"gone\xff.vfs"}, dir.path);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "list_vfs: gone\\xff.vfs: cannot open the archive: cannot open \"gone\\xff.vfs\": No such file "
              "or directory\n");
}

TEST(CommandLineEndToEnd, WithoutProcTheToolSaysSoOnOneLine) {
    // Linux names the running executable only through /proc; a minimal
    // container or a chroot may not have it.
    if (sanitized_build) GTEST_SKIP() << "the sanitizers' runtime needs /proc itself";
    temp_dir dir;
    write_file(dir / "data.vfs", canonical(files_in_sub({"stored"})));
    const run_result batch = run_tool_in_with(dir.path, {}, {.without_proc = true});
    if (batch.status == 124) GTEST_SKIP() << "no mount namespace to hide /proc in (needs root)";
    EXPECT_EQ(batch.status, 1) << batch.err;
    EXPECT_EQ(batch.out, "");
    EXPECT_EQ(batch.err, "insert_into_vfs: cannot find the tool's own folder: cannot read the link \"/proc/self/exe\": "
                         "No such file or directory\n");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"data.vfs", "insert_into_vfs"}));
    const run_result help = run_tool_in_with(dir.path, {"--help"}, {.without_proc = true});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
}

#endif
