// Runs the real executable, copied beside the archives as a user runs it.
#include <gtest/gtest.h>

#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "insert_into_vfs.h"
#include "sample_archive.h"
#include "test_support.h"
#include "version.h"
#include "vfs_builder.h"
#include "vfs_format.h"

using namespace vfs_test;

namespace {

// Builds the archive expected after a rebuild: the same folders and files, with one file's
// contents exchanged. The parameter `a` is a copy, so the caller's archive stays as it is. `file`
// is an index into `files` and is not checked.
test_archive with_replacement(test_archive a, size_t file, const std::string& data) {
    a.files[file].data = data;
    // A chunk table given for the old contents would not describe the new ones, so it goes with
    // them.
    a.files[file].chunk_table.reset();
    return a;
}

// The smallest useful archive: a root folder with an empty name and one file in it. The tag is
// part of the file's contents, so archives made with different tags differ in their bytes and a
// mix-up between them fails a comparison.
test_archive small_archive(const std::string& tag) {
    test_archive a;
    a.folders = {{.name = ""}};
    a.files = {{.name = "f.bin", .data = "content of " + tag}};
    return a;
}

// GoogleTest builds a new fixture object for each test, so no test sees the backups or outputs of
// another. `sample` holds the bytes that both an untouched backup and a rebuild without
// replacements are compared with.
class EndToEnd : public testing::Test {
protected:
    temp_dir dir;
    const std::string sample = canonical(sample_archive());
};

}  // namespace

TEST_F(EndToEnd, FirstRunMakesTheBackupAndStoresReplacementFiles) {
    write_file(dir / "data.vfs", sample);
    // Replacements lie in a folder named like the archive without ".vfs". The inner path begins
    // with a slash, so this writes data/text/greeting.txt.
    write_file(dir / ("data" + std::string(sample_replacement_inner_path())), sample_replacement_content());
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("data.vfs", "Replacing /text/greeting.txt\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "data.vfs.original"), sample);
    // Index 1 is the sample's file at the replaced path. The comparison covers the whole archive,
    // so a change to another file, a table or a name fails here too.
    EXPECT_EQ(read_file(dir / "data.vfs"), canonical(with_replacement(sample_archive(), 1, sample_replacement_content())));
}

// Three runs on one archive: with a first replacement, with a second one, and with none. The last
// is the telling one: a tool that read its own previous output would still hold "second\n", and
// only reading the backup brings the sample's bytes back.
TEST_F(EndToEnd, EveryRunStartsFromTheBackup) {
    write_file(dir / "data.vfs", sample);
    const std::string replacement = std::string(sample_replacement_inner_path());
    write_file(dir / ("data" + replacement), "first\n");
    // ASSERT, because the checks further down mean nothing when an earlier run failed.
    ASSERT_EQ(run_tool_in(dir.path).status, 0);
    write_file(dir / ("data" + replacement), "second\n");
    ASSERT_EQ(run_tool_in(dir.path).status, 0);
    EXPECT_EQ(read_file(dir / "data.vfs"), canonical(with_replacement(sample_archive(), 1, "second\n")));
    // A replacement file removed since the last run no longer has any effect.
    std::filesystem::remove(dir / ("data" + replacement));
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.out, lines_for("data.vfs"));
    EXPECT_EQ(read_file(dir / "data.vfs"), sample);
    EXPECT_EQ(read_file(dir / "data.vfs.original"), sample);
}

TEST_F(EndToEnd, BackupStates) {
    // archive only, backup only, archive and backup: each ends with the
    // backup untouched and the archive rebuilt from it.
    write_file(dir / "only_archive.vfs", canonical(small_archive("a")));
    write_file(dir / "only_backup.vfs.original", canonical(small_archive("b")));
    // This text is no VFS3 archive, so a run that read it in place of the backup would fail
    // instead of giving the contents tagged "c".
    write_file(dir / "both.vfs", "stale output of an earlier run");
    write_file(dir / "both.vfs.original", canonical(small_archive("c")));
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    // The archives are expected in the order of their names, not in the order in which they were
    // written above.
    EXPECT_EQ(r.out, lines_for("both.vfs") + lines_for("only_archive.vfs") + lines_for("only_backup.vfs"));
    // Only the first element spells out std::pair: the list's type is deduced from it, and the
    // bare braces after it convert to that type.
    for (const auto& [name, tag] : {std::pair{"only_archive", "a"}, {"only_backup", "b"}, {"both", "c"}}) {
        EXPECT_EQ(read_file(dir / (std::string(name) + ".vfs.original")), canonical(small_archive(tag))) << name;
        EXPECT_EQ(read_file(dir / (std::string(name) + ".vfs")), canonical(small_archive(tag))) << name;
    }
}

TEST_F(EndToEnd, BatchModeSkipsWhatIsNoArchive) {
    // Upper case sorts before lower case by byte value ('B' is 0x42, 'a' is 0x61), so the output
    // below is expected with B.vfs ahead of a.vfs.
    write_file(dir / "B.vfs", canonical(small_archive("B")));
    write_file(dir / "a.vfs", canonical(small_archive("a")));
    write_file(dir / ".hidden.vfs", "not looked at");
    write_file(dir / "x.original.vfs.original", "not looked at");
    write_file(dir / ".a.vfs.insert_into_vfs-tmp-123-0", "left by a killed run");
    write_file(dir / "notes.txt", "x");
    const run_result r = run_tool_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("B.vfs") + lines_for("a.vfs"));
    // The complete listing shows both halves of the rule: B.vfs and a.vfs gained a backup, while
    // the skipped names gained nothing and were not removed, not even the leftover temporary file.
    // The tool itself appears because it runs from this folder.
    EXPECT_EQ(list_dir(dir.path),
              (std::vector<std::string>{".a.vfs.insert_into_vfs-tmp-123-0", ".hidden.vfs", "B.vfs", "B.vfs.original",
                                        "a.vfs", "a.vfs.original", "insert_into_vfs", "notes.txt",
                                        "x.original.vfs.original"}));
}

TEST_F(EndToEnd, NothingToDoIsSuccess) {
    const run_result empty = run_tool_in(dir.path);
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out + empty.err, "");

    // The suffix in capitals does not make this a backup: although the contents are a valid
    // archive, naming it below gives no output and no X.vfs.
    write_file(dir / "X.vfs.ORIGINAL", sample);
    write_file(dir / "notes.txt", "x");
    // Each argument is a reason of its own to do nothing: a suffix in the wrong case, a file of
    // another kind, a name with no file behind it, and a name ending in ".original.vfs". All of
    // them count as success without a message.
    for (const std::string arg : {"X.vfs.ORIGINAL", "notes.txt", "missing.vfs", "x.original.vfs"}) {
        const run_result r = run_tool_in(dir.path, {arg});
        EXPECT_EQ(r.status, 0) << arg;
        EXPECT_EQ(r.out + r.err, "") << arg;
    }
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"X.vfs.ORIGINAL", "insert_into_vfs", "notes.txt"}));
}

// The argument may name the backup or the archive: "X.vfs.original" rebuilds X.vfs, which does not
// exist before the run. The extension may be in capitals, and the backup of Y.VFS keeps them and
// adds ".original".
TEST_F(EndToEnd, ArgumentModeNamesOneArchive) {
    write_file(dir / "X.vfs.original", sample);
    write_file(dir / "Y.VFS", sample);
    // Not a valid archive, so a run that went on to the whole folder would fail on it or leave a
    // backup of it.
    write_file(dir / "other.vfs", "must stay untouched");
    const run_result r = run_tool_in(dir.path, {"X.vfs.original"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines_for("X.vfs"));
    EXPECT_EQ(read_file(dir / "X.vfs"), sample);
    EXPECT_EQ(read_file(dir / "X.vfs.original"), sample);
    EXPECT_FALSE(std::filesystem::exists(dir / "other.vfs.original"));

    // A relative name is looked up beside the tool, not where it starts.
    temp_dir elsewhere;
    // Started with another working folder, which holds no Y.VFS. Success and the empty listing
    // afterwards show that the name was resolved, and the files written, beside the executable.
    const run_result upper = run_program(dir / "insert_into_vfs", {"Y.VFS"}, elsewhere.path);
    EXPECT_EQ(upper.status, 0) << upper.err;
    EXPECT_EQ(upper.out, lines_for("Y.VFS"));
    EXPECT_EQ(read_file(dir / "Y.VFS.original"), sample);
    EXPECT_TRUE(list_dir(elsewhere.path).empty());
}

TEST_F(EndToEnd, CommandLineUsage) {
    write_file(dir / "a.vfs", sample);
    write_file(dir / "-dash.vfs", sample);
    const run_result help = run_tool_in(dir.path, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Name of vfs file to rebuild (required)."), std::string::npos) << help.out;
    // VFS_VERSION has to be a string literal, since it is joined to the text before it at compile
    // time.
    EXPECT_TRUE(help.out.starts_with("insert_into_vfs " VFS_VERSION)) << help.out;
    EXPECT_NE(help.out.find("Usage:"), std::string::npos);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(run_tool_in(dir.path, {"-h"}).out, help.out);

    struct usage_error {
        std::vector<std::string> args;
        std::string error;  // the line after the usage line
    };
    const std::string one = "insert_into_vfs: The following argument was not expected: ";
    // An unexpected argument is reported whether it comes before or after a valid name, and
    // several are gathered in one message with the plural wording. The last case holds an escape
    // character, which has to come out as the text \x1b.
    const std::vector<usage_error> cases = {
        {{"--foo"}, one + "--foo"},  // alone, where the name would be
        {{"--foo", "a.vfs"}, one + "--foo"},
        {{"a.vfs", "--foo=1"}, one + "--foo=1"},
        {{"-x"}, one + "-x"},
        {{"-dash.vfs"}, one + "-dash.vfs"},  // "--" first makes it a name
        {{"a.vfs", "b.vfs"}, one + "b.vfs"},
        {{"a.vfs", "b.vfs", "c.vfs"}, "insert_into_vfs: The following arguments were not expected: b.vfs c.vfs"},
        {{"--", "a.vfs", "--"}, one + "--"},
        {{"--"}, "insert_into_vfs: vfs_filename is required"},
        {{"--\x1b[2J"}, one + "--\\x1b[2J"},
    };
    for (const usage_error& c : cases) {
        const std::string context = testing::PrintToString(c.args);
        const run_result r = run_tool_in(dir.path, c.args);
        EXPECT_EQ(r.status, 2) << context;
        EXPECT_EQ(r.out, "") << context;
        // rfind with position 0 finds a match only at the very start, so this checks the prefix.
        EXPECT_EQ(r.err.rfind("Usage:", 0), 0u) << context << ": " << r.err;
        // Skips the usage line and compares all the rest, so extra output after the error fails
        // too. Without any line break, find gives npos, the + 1 wraps to 0 and the whole text is
        // compared.
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), c.error + "\n") << context;
    }
    // No backup beside a.vfs or -dash.vfs: a usage error ends the run before an archive is
    // touched, even when a valid name was among the arguments.
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"-dash.vfs", "a.vfs", "insert_into_vfs"}));

    // Names that look like options.
    const run_result dash = run_tool_in(dir.path, {"--", "-dash.vfs"});
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(dash.out, lines_for("-dash.vfs"));
    EXPECT_EQ(read_file(dir / "-dash.vfs.original"), sample);
    const std::string absolute = vfs::path_to_utf8(dir / "a.vfs");
    const run_result slash = run_tool_in(dir.path, {absolute});
    EXPECT_EQ(slash.status, 0) << slash.err;
    // An absolute argument is printed as it was given, not cut down to the file name.
    EXPECT_EQ(slash.out, lines_for(absolute));
    EXPECT_EQ(read_file(dir / "a.vfs.original"), sample);
}

TEST(StartUp, WithoutTheToolsFolderOnlyHelpAndUsageWork) {
    // As where /proc is missing (a minimal container, a chroot): the path
    // of the running executable cannot be learned.
    struct start_case {
        std::vector<std::string> args;
        int status;
        bool help;
        std::string err;
    };
    const std::string cannot = "insert_into_vfs: cannot find the tool's own folder: no /proc here\n";
    // The folder is needed only once there is an archive to look for. Help and usage errors are
    // settled earlier, so they keep their own statuses, 0 and 2, and do not mention the missing
    // folder.
    const std::vector<start_case> cases = {
        {{}, 1, false, cannot},
        {{"data.vfs"}, 1, false, cannot},
        {{"--help"}, 0, true, ""},
        {{"--foo"}, 2, false, "insert_into_vfs: The following argument was not expected: --foo\n"},
    };
    // Takes the place of the function that finds the executable. The return type is written out
    // because the body only throws, and void would be deduced otherwise.
    const auto no_executable = []() -> std::filesystem::path { throw std::runtime_error("no /proc here"); };
    for (const start_case& c : cases) {
        std::vector<std::string> words = {"insert_into_vfs"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        command_line line(words);
        // Runs in this process, so both streams are captured. The capture ends before the first
        // EXPECT; otherwise a failure report could end up in the captured text.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = vfs::run_insert_into_vfs(line.argc(), line.argv.data(), no_executable);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string context = testing::PrintToString(c.args);
        EXPECT_EQ(status, c.status) << context;
        EXPECT_EQ(out.find("Usage:") != std::string::npos, c.help) << context << ": " << out;
        // A usage error comes after the usage line.
        EXPECT_EQ(c.status == 2 ? err.substr(err.find('\n') + 1) : err, c.err) << context;
    }
}

TEST_F(EndToEnd, AFailingArchiveStopsTheBatch) {
    write_file(dir / "a.vfs", canonical(small_archive("a")));
    // Begins with the right four bytes, so it passes the check for "VFS3" and fails later as
    // truncated, with "is damaged" rather than "is not a VFS3 archive".
    write_file(dir / "b.vfs", "VFS3 but cut short");
    write_file(dir / "c.vfs", canonical(small_archive("c")));
    const run_result r = run_tool_in(dir.path);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, lines_for("a.vfs"));
    // The message names the backup although only b.vfs was written: a first run renames the
    // archive to its backup name before reading it.
    EXPECT_EQ(r.err.rfind("insert_into_vfs: b.vfs: the backup \"b.vfs.original\" is damaged: truncated archive: ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("; the archive was left as it was (renamed back from \"b.vfs.original\")\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(read_file(dir / "a.vfs"), canonical(small_archive("a")));
    // b's first run failed: its backup is the archive again.
    EXPECT_EQ(read_file(dir / "b.vfs"), "VFS3 but cut short");
    EXPECT_FALSE(std::filesystem::exists(dir / "b.vfs.original"));
    // The missing backup is what shows that c was not reached. Its contents prove little, since a
    // rebuild without replacements gives the same bytes.
    EXPECT_FALSE(std::filesystem::exists(dir / "c.vfs.original"));
    EXPECT_EQ(read_file(dir / "c.vfs"), canonical(small_archive("c")));
}

TEST_F(EndToEnd, ErrorsNameTheArchiveAndLeaveItAlone) {
    // A backup that is no archive at all, and a folder at a replacement path.
    write_file(dir / "zip.vfs.original", "PK\3\4");
    write_file(dir / "zip.vfs", "previous output");
    const run_result not_vfs = run_tool_in(dir.path, {"zip.vfs"});
    EXPECT_NE(not_vfs.status, 0);
    EXPECT_EQ(not_vfs.out, "");
    EXPECT_EQ(not_vfs.err, "insert_into_vfs: zip.vfs: the backup \"zip.vfs.original\" is not a VFS3 archive (it does not "
                           "begin with \"VFS3\")\n");
    EXPECT_EQ(read_file(dir / "zip.vfs"), "previous output");

    write_file(dir / "data.vfs", sample);
    // Creates a folder called greeting.txt where the replacement file would be, so the path exists
    // but cannot be read as a file.
    std::filesystem::create_directories(dir / "data/text/greeting.txt");
    const run_result folder = run_tool_in(dir.path, {"data.vfs"});
    EXPECT_NE(folder.status, 0);
    // The "Replacing" line is printed before the replacement is read, so it appears even though
    // the run then fails on it.
    EXPECT_EQ(folder.out, "Rebuilding binary blob while replacing files, this takes some time...\n"
                          "Replacing /text/greeting.txt\n");
    EXPECT_NE(folder.err.find("data/text/greeting.txt"), std::string::npos) << folder.err;
    EXPECT_EQ(read_file(dir / "data.vfs"), sample);
    EXPECT_FALSE(std::filesystem::exists(dir / "data.vfs.original"));
}

#ifndef _WIN32
// Windows allows no control characters in file names; the escaping itself
// is the same code there and is tested on its own.

TEST(PrintedNames, ControlCharactersReachNoTerminalRaw) {
    struct name_case {
        std::string raw;
        std::string shown;
    };
    // The bytes c2 85 and c2 9b are the UTF-8 forms of the control characters U+0085 and U+009B,
    // so each pair shows as one value. c2 a0 is U+00A0, just past that range, and stays. A
    // backslash is not escaped either.
    const std::vector<name_case> cases = {
        {"esc\x1b[2J", "esc\\x1b[2J"},
        {"tab\tx", "tab\\x09x"},
        {"line\nInjected: fake line", "line\\x0aInjected: fake line"},
        {"cr\rx", "cr\\x0dx"},
        {"del\x7f", "del\\x7f"},
        {"nel\xc2\x85 csi\xc2\x9b", "nel\\x85 csi\\x9b"},
        {"plain \\ \xc3\xa9\xc2\xa0", "plain \\ \xc3\xa9\xc2\xa0"},  // printed as it is
    };
    for (const name_case& c : cases) {
        temp_dir dir;
        // The name as a file name in the folder "sub", and the same name
        // below "..", which is never looked up.
        test_archive a;
        a.folders = {{.name = ""}, {.name = "sub", .parent_id = 0}, {.name = "..", .parent_id = 0}};
        a.files = {{.name = c.raw, .folder_id = 1, .data = "kept"}, {.name = c.raw, .folder_id = 2, .data = "unsafe"}};
        // The raw name is used in the archive's name, its replacement folder and its inner files,
        // so one run covers each place where a name is printed.
        const std::string archive = "n" + c.raw + ".vfs";
        const std::string shown_archive = "n" + c.shown + ".vfs";
        write_file(dir / archive, canonical(a));
        write_file(dir / ("n" + c.raw + "/sub/" + c.raw), "replacement");
        // File record 1 is the one below "..". Its path brings a warning on the error stream, yet
        // the run still succeeds and stores the other file's replacement.
        const std::string warning = "insert_into_vfs: " + shown_archive + ": warning: file record 1 has the unsafe path \"/../" +
                                    c.shown + "\"; it is not looked up and is kept as stored\n";

        const run_result run = run_tool_in(dir.path, {archive});
        EXPECT_EQ(run.status, 0) << c.shown << ": " << run.err;
        EXPECT_EQ(run.out, lines_for(shown_archive, "Replacing /sub/" + c.shown + "\n")) << c.shown;
        EXPECT_EQ(run.err, warning) << c.shown;

        const run_result listed = run_program(LIST_VFS_EXE, {archive}, dir.path);
        EXPECT_EQ(listed.status, 0) << c.shown << ": " << listed.err;
        const std::string replacement_path = "n" + c.shown + "/sub/" + c.shown;
        // The 11 bytes are the length of the text "replacement" written above.
        EXPECT_NE(listed.out.find("  as is   " + replacement_path + "  [replaced by 11 bytes]\n"), std::string::npos)
            << c.shown << "\n" << listed.out;
        EXPECT_NE(listed.out.find("  as is   n" + c.shown + "/../" + c.shown + "  [unsafe path"), std::string::npos)
            << c.shown << "\n" << listed.out;
        // Counts the lines of the whole listing: a line feed printed raw from the "Injected" name
        // would add to the four.
        EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 4) << c.shown << "\n" << listed.out;

        // Errors name the archive and the replacement path.
        std::filesystem::remove(dir / ("n" + c.raw + "/sub/" + c.raw));
        std::filesystem::create_directory(dir / ("n" + c.raw + "/sub/" + c.raw));
        const std::string problem = "cannot read the replacement file: \"" + replacement_path + "\" is not a regular file\n";
        const run_result failed = run_tool_in(dir.path, {archive});
        EXPECT_EQ(failed.status, 1) << c.shown;
        EXPECT_EQ(failed.out, "Rebuilding binary blob while replacing files, this takes some time...\nReplacing /sub/" +
                                  c.shown + "\n")
            << c.shown;
        // The whole error output is this one line. The backup already existed from the run above,
        // so nothing is renamed back and no note about that follows.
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
    // Neither byte can stand here in UTF-8: ff never occurs in it, and 85 only continues a
    // sequence. Each is therefore shown on its own, unlike c2 85 above, where two bytes make one
    // character.
    write_file(dir / "bad\xff\x85.vfs", canonical(a));
    const run_result run = run_tool_in(dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, lines_for("bad\\xff\\x85.vfs"));
    // The name comes from the command line here, while the run above found its archive by reading
    // the folder. Both ways have to escape it, and here it appears twice in one message.
    const run_result missing = run_program(LIST_VFS_EXE, {"gone\xff.vfs"}, dir.path);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "list_vfs: gone\\xff.vfs: cannot open the archive: cannot open \"gone\\xff.vfs\": No such file "
                           "or directory\n");
}

#endif
