// An archive that another program holds open (Windows only). A game opens
// its archives for reading and shares them for reading only, so while it
// runs nobody may rename or replace them; a virus scanner or an indexer
// does the same to a file for a moment. The tool finds such a hold before
// it changes anything, waits a short while for it to end, and otherwise
// stops that archive with one line, leaving the folder as it was.
//
// hold_file (built beside the tests) holds a file as a game does. To start
// a hold in the middle of a run, the tool prints to a pipe that holds next
// to nothing: each line it prints waits until the test has read it, so the
// test reads the first progress line, starts the hold, and only then lets
// the run go on to its end, where the new archive takes the old one's place.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "file_paths.h"
#include "insert_into_vfs.h"
#include "test_support.h"
#include "vfs_builder.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

using namespace vfs_test;
namespace fs = std::filesystem;

namespace {

const std::string in_use =
    "the archive is in use by another program (is the game running? close it and try again); nothing was changed";

// The path as a command-line argument: in quotes (the test folders hold no
// quotes, and no backslash ends a path given here).
std::wstring quoted_argument(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

// A started process whose standard output is the write end of a pipe of
// (next to) no capacity, and whose error stream goes to a file.
struct child_process {
    PROCESS_INFORMATION process{};
    HANDLE out_read = INVALID_HANDLE_VALUE;
    temp_dir io;

    child_process(const fs::path& program, const std::wstring& arguments, const fs::path& cwd) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE out_write = INVALID_HANDLE_VALUE;
        if (!CreatePipe(&out_read, &out_write, &inherit, 1)) throw std::runtime_error("cannot make a pipe");
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        const HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
        const HANDLE err = CreateFileW((io / "err").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = out_write;
        startup.hStdError = err;
        std::wstring command_line = quoted_argument(program) + L" " + arguments;
        DWORD error = 0;
        const bool started = started_within_tries([&] {
            const bool ok = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                           CREATE_NO_WINDOW, nullptr, cwd.c_str(), &startup, &process) != 0;
            if (!ok) error = GetLastError();
            return ok;
        });
        CloseHandle(in);
        CloseHandle(out_write);
        CloseHandle(err);
        if (!started)
            throw std::runtime_error("cannot start " + vfs::path_to_utf8(program) + " (error " + std::to_string(error) +
                                     ")");
    }

    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // Ends the process if it still runs.
    ~child_process() {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        CloseHandle(out_read);
    }

    // The next line printed, without its line end; nothing once the
    // process has closed its output.
    std::optional<std::string> read_line() {
        std::string line;
        for (;;) {
            char ch = 0;
            DWORD got = 0;
            if (!ReadFile(out_read, &ch, 1, &got, nullptr) || got == 0)
                return line.empty() ? std::nullopt : std::optional(line);
            if (ch == '\n') return line;
            if (ch != '\r') line += ch;
        }
    }

    // Reads the rest of the output and waits for the end: the exit
    // status, standard output and the error stream.
    run_result finish(std::string out_so_far) {
        while (const std::optional<std::string> line = read_line()) out_so_far += *line + "\n";
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        run_result r;
        if (GetExitCodeProcess(process.hProcess, &code)) r.status = static_cast<int>(code);
        r.out = out_so_far;
        std::string err = read_file(io / "err");
        for (size_t at; (at = err.find("\r\n")) != std::string::npos;) err.erase(at, 1);
        r.err = err;
        return r;
    }
};

// A file held as a game holds it, for `milliseconds` or until the object
// goes; held from the moment the constructor returns.
struct held_file {
    child_process holder;

    held_file(const fs::path& file, DWORD milliseconds, const std::wstring& mode = L"")
        : holder(HOLD_FILE_EXE, quoted_argument(file) + L" " + std::to_wstring(milliseconds) + L" " + mode,
                 file.parent_path()) {
        const std::optional<std::string> line = holder.read_line();
        if (line != "holding") throw std::runtime_error("hold_file did not hold the file: " + line.value_or(""));
    }
};

// Everything in a folder, recursively, but the tool's own copy: each
// entry's name and a file's bytes.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
    std::map<std::string, std::string> state;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = vfs::path_to_utf8(fs::relative(e.path(), dir));
        if (name == "insert_into_vfs") continue;
        state[name] = e.is_directory() ? "folder" : "file: " + read_file(e.path());
    }
    return state;
}

// The tool, copied into dir, run there in batch mode.
fs::path tool_in(const fs::path& dir) {
    const fs::path exe = dir / "insert_into_vfs";
    if (!fs::exists(exe)) fs::copy_file(INSERT_INTO_VFS_EXE, exe);
    return exe;
}

}  // namespace

TEST(HeldArchive, AHoldIsWaitedOutBrieflyOrStopsTheArchiveWithOneLine) {
    const std::string original = canonical(files_in_sub({byte_pattern(40000, 1), byte_pattern(3000, 2)}));
    enum class hold_start { before_the_run, after_the_first_line };
    struct hold_case {
        const char* name;
        bool first_run;
        hold_start start;
        DWORD hold_ms;  // 60000: for longer than the run
        bool succeeds;
    };
    const std::vector<hold_case> cases = {
        {"later run, held all along", false, hold_start::before_the_run, 60000, false},
        {"first run, held all along", true, hold_start::before_the_run, 60000, false},
        {"later run, held for a second", false, hold_start::before_the_run, 1000, true},
        {"first run, held for a second", true, hold_start::before_the_run, 1000, true},
        // The hold begins once the check is passed; the rename that puts
        // the new archive in place meets it.
        {"later run, held from the rebuild on", false, hold_start::after_the_first_line, 60000, false},
    };
    for (const hold_case& c : cases) {
        second_run s(original, "old replacement", byte_pattern(70000, 3));
        fs::path folder = s.dir.path;
        if (c.first_run) {
            fs::remove(folder / "data.vfs.original");
            write_file(folder / "data.vfs", original);
        }
        const fs::path exe = tool_in(folder);
        const std::map<std::string, std::string> before = folder_state(folder);

        std::optional<held_file> hold;
        if (c.start == hold_start::before_the_run) hold.emplace(folder / "data.vfs", c.hold_ms);
        const auto started = std::chrono::steady_clock::now();
        child_process tool(exe, L"", folder);
        std::string out;
        if (c.start == hold_start::after_the_first_line) {
            const std::optional<std::string> first = tool.read_line();
            ASSERT_EQ(first.value_or("(none)") + "\n", blob_line) << c.name;
            out = *first + "\n";
            hold.emplace(folder / "data.vfs", c.hold_ms);
            // The tool waits at its next line; its new archive is not in
            // place yet.
            EXPECT_EQ(temp_files_in(folder).size(), 1u) << c.name;
        }
        const run_result r = tool.finish(out);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << "[ held     ] " << c.name << ": " << (r.status == 0 ? "rebuilt" : "stopped") << " after "
                  << seconds << " s" << std::endl;

        if (c.succeeds) {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
            EXPECT_EQ(r.err, "") << c.name;
            EXPECT_EQ(r.out, lines_for("data.vfs", "Replacing /sub/f0.bin\n")) << c.name;
            EXPECT_TRUE(read_file(folder / "data.vfs") == s.new_image) << c.name;
            EXPECT_TRUE(read_file(folder / "data.vfs.original") == original) << c.name;
        } else {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.err, "insert_into_vfs: data.vfs: " + in_use + "\n") << c.name;
            // Stopped before any progress line, or after the whole rebuild.
            EXPECT_EQ(r.out,
                      c.start == hold_start::before_the_run ? "" : lines_for("data.vfs", "Replacing /sub/f0.bin\n"))
                << c.name;
            EXPECT_TRUE(folder_state(folder) == before) << c.name << ": the folder changed";
        }
        EXPECT_EQ(temp_files_in(folder), std::vector<std::string>{}) << c.name;
    }
}

TEST(HeldArchive, AHoldThatBeginsBeforeTheBackupIsMadeChangesNothing) {
    // The check finds the archive free; then a game opens it while the first
    // run rebuilds it, before the backup is made.
    temp_dir dir;
    const std::string original = canonical(files_in_root({"f.bin"}));
    write_file(dir / "data.vfs", original);
    write_file(dir / "data/f.bin", "replacement");
    const std::map<std::string, std::string> before = folder_state(dir.path);
    std::optional<held_file> hold;
    std::string error;
    std::ostringstream out, err;
    try {
        vfs::rebuild_vfs_file(vfs::path_to_utf8(dir / "data.vfs"),
                              [&](vfs::run_moment m) {
                                  if (m == vfs::run_moment::before_backup) hold.emplace(dir / "data.vfs", 60000);
                              },
                              {&out, &err});
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, in_use);
    EXPECT_EQ(err.str(), "");
    hold.reset();
    EXPECT_TRUE(folder_state(dir.path) == before) << "the folder changed";
}

// A replacement file that another program keeps others from reading is
// waited for as a held archive is; held for longer, the archive stops with
// one line in the words Windows users know, and stays as it was.
TEST(HeldArchive, AHeldReplacementFileIsWaitedForOrNamedAsInUse) {
    struct replacement_hold_case {
        const wchar_t* mode;
        DWORD hold_ms;
        bool succeeds;
    };
    const std::vector<replacement_hold_case> cases = {{L"alone", 1000, true},
                                                      {L"alone", 60000, false},
                                                      {L"delete", 60000, false}};
    const std::string original = canonical(files_in_sub({"a", "b"}));
    for (const replacement_hold_case& c : cases) {
        temp_dir dir;
        write_file(dir / "data.vfs", original);
        write_file(dir / "data/sub/f1.bin", "new b");
        const std::string context = vfs::path_to_utf8(c.mode) + " for " + std::to_string(c.hold_ms) + " ms";
        const held_file hold(dir / "data/sub/f1.bin", c.hold_ms, c.mode);
        const run_result r = run_tool_in(dir.path);
        if (c.succeeds) {
            EXPECT_EQ(r.status, 0) << context << ": " << r.err;
            EXPECT_EQ(read_file(dir / "data.vfs"), canonical(with_data(files_in_sub({"a", "b"}), 1, "new b")))
                << context;
            continue;
        }
        EXPECT_EQ(r.status, 1) << context;
        EXPECT_EQ(r.err.rfind("insert_into_vfs: data.vfs: cannot read the replacement file: cannot open ", 0), 0u)
            << context << ": " << r.err;
        EXPECT_NE(r.err.find(": it is being used by another program (close that program and try again)"),
                  std::string::npos)
            << context << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << context << ": " << r.err;
        EXPECT_EQ(read_file(dir / "data.vfs"), original) << context;
        EXPECT_FALSE(fs::exists(dir / "data.vfs.original")) << context;
    }
}

TEST(KilledRun, TheSystemRemovesTheUnfinishedArchive) {
    // A run ended from outside (the task manager, a crash) while it writes
    // the new archive: the system deletes the file with the process, since
    // it was made to be deleted when closed until the commit.
    const std::string original = canonical(files_in_sub({"stored"}));
    temp_dir dir;
    write_file(dir / "data.vfs", original);
    write_file(dir / "data/sub/f0.bin", "replacement");
    {
        child_process run(tool_in(dir.path), L"", dir.path);
        // The first line comes once the new archive's file is open; the run
        // waits there until the test reads on.
        ASSERT_TRUE(run.read_line().has_value());
        ASSERT_EQ(temp_files_in(dir.path).size(), 1u);
    }  // ended here
    EXPECT_EQ(temp_files_in(dir.path), std::vector<std::string>{});
    EXPECT_EQ(read_file(dir / "data.vfs"), original);
    EXPECT_FALSE(fs::exists(dir / "data.vfs.original"));
}
