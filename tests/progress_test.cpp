// The progress line: its text, how often it is drawn, that it is erased
// before regular output, and that it appears on a terminal only.
#include "progress.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sample_archive.h"
#include "test_support.h"
#include "vfs_builder.h"

using namespace vfs;
using namespace vfs_test;
using namespace std::chrono_literals;

namespace {

// What a terminal shows after receiving raw: a carriage return moves to the
// start of the line, a line feed down one line, other bytes are written over
// what is there. Blanks at the ends of lines are dropped.
std::vector<std::string> screen_of(const std::string& raw) {
    std::vector<std::string> lines(1);
    size_t row = 0, col = 0;
    for (const char ch : raw) {
        if (ch == '\r') {
            col = 0;
        } else if (ch == '\n') {
            lines.resize(++row + 1);
        } else {
            std::string& line = lines[row];
            if (line.size() <= col) line.resize(col + 1, ' ');
            line[col++] = ch;
        }
    }
    for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

struct terminal_run {
    int status = -1;
    std::string raw;  // everything the program wrote to the terminal
};

// Runs program in dir with a pseudo-terminal as its standard input, output
// and error stream; nothing when the system has no pseudo-terminals.
std::optional<terminal_run> run_in_terminal(const std::filesystem::path& program, const std::filesystem::path& dir) {
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    terminal_run r;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n > 0) {
            r.raw.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the program has ended and closed its side
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(terminal);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
}

const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::time_point{} + 1h;

}  // namespace

TEST(Progress, TextGivesBytesDoneOfTotalAndPercentage) {
    const std::vector<std::pair<uint64_t, std::string>> sizes = {
        {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},    {10 << 20, "10.0 MiB"},     {(uint64_t(3) << 30) + (uint64_t(1) << 29), "3.5 GiB"},
        {uint64_t(5) << 40, "5.0 TiB"}, {uint64_t(2048) << 40, "2048.0 TiB"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(human_size(bytes), text) << bytes;

    EXPECT_EQ(progress_text("data block", 512, 2048), "data block: 512 B of 2.0 KiB (25%)");
    EXPECT_EQ(progress_text("x", 0, 0), "x: 0 B of 0 B (100%)");
    EXPECT_EQ(progress_text("x", 300, 200), "x: 200 B of 200 B (100%)");
    EXPECT_EQ(progress_text("x", 199, 200), "x: 199 B of 200 B (99%)");
    // No overflow for the largest sizes.
    EXPECT_EQ(progress_text("x", uint64_t(1) << 62, uint64_t(1) << 63), "x: 4194304.0 TiB of 8388608.0 TiB (50%)");
}

TEST(Progress, RedrawsAtMostEveryIntervalAndErasesItsLine) {
    std::ostringstream out;
    {
        progress_display p(&out, "data block", 4 << 20);
        report_progress(p, 0, t0);
        EXPECT_EQ(out.str(), "\rdata block: 0 B of 4.0 MiB (0%)");
        report_progress(p, 1000, t0 + progress_redraw_interval - 1ms);
        EXPECT_EQ(out.str(), "\rdata block: 0 B of 4.0 MiB (0%)");  // too soon
        report_progress(p, (1 << 20) - 1, t0 + progress_redraw_interval);
        EXPECT_EQ(screen_of(out.str()), std::vector<std::string>{"data block: 1024.0 KiB of 4.0 MiB (24%)"});
        // A shorter text covers the rest of the longer one.
        report_progress(p, 1 << 20, t0 + 2 * progress_redraw_interval);
        EXPECT_EQ(screen_of(out.str()), std::vector<std::string>{"data block: 1.0 MiB of 4.0 MiB (25%)"});

        // Erased: the line is blank and the cursor at its start.
        erase_progress(p);
        EXPECT_TRUE(screen_of(out.str()).empty()) << out.str();
        EXPECT_EQ(out.str().back(), '\r');
        const size_t erased = out.str().size();
        erase_progress(p);
        EXPECT_EQ(out.str().size(), erased);  // nothing left to erase

        // After an erase the interval still counts from the last draw.
        report_progress(p, 2 << 20, t0 + 2 * progress_redraw_interval + 1ms);
        EXPECT_EQ(out.str().size(), erased);
        report_progress(p, 2 << 20, t0 + 3 * progress_redraw_interval);
        EXPECT_EQ(screen_of(out.str()), std::vector<std::string>{"data block: 2.0 MiB of 4.0 MiB (50%)"});
    }
    // Going out of scope, as when the work stops with an error, erases it.
    EXPECT_TRUE(screen_of(out.str()).empty()) << out.str();

    // Without a terminal nothing is ever written.
    progress_display inactive(nullptr, "data block", 10);
    report_progress(inactive, 5, t0);
    erase_progress(inactive);
    EXPECT_EQ(inactive.shown_width, 0u);
}

TEST(Progress, ShownOnATerminalOnlyAndErasedBeforeEachRegularLine) {
    temp_dir dir;
    write_file(dir / "data.vfs", build_vfs(sample_archive()));
    write_file(dir / ("data" + std::string(sample_replacement_inner_path())), sample_replacement_content());
    std::filesystem::copy_file(INSERT_INTO_VFS_EXE, dir / "insert_into_vfs");
    const std::vector<std::string> regular_lines = {
        "Rebuilding binary blob while replacing files, this takes some time...",
        "Replacing " + std::string(sample_replacement_inner_path()), "Rebuilding file tables...",
        "Rebuilding data.vfs..."};

    const std::optional<terminal_run> run = run_in_terminal(dir / "insert_into_vfs", dir.path);
    if (!run) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    const terminal_run& terminal = *run;
    EXPECT_EQ(terminal.status, 0) << terminal.raw;
    EXPECT_NE(terminal.raw.find("data block: "), std::string::npos) << terminal.raw;
    // Every progress line is gone again before a regular line is printed
    // and when the run ends: the screen holds the regular lines alone.
    EXPECT_EQ(screen_of(terminal.raw), regular_lines) << terminal.raw;

    // Into files (or pipes), the output is exactly the regular lines.
    const run_result captured = run_tool_in(dir.path);
    EXPECT_EQ(captured.status, 0);
    std::string expected;
    for (const std::string& line : regular_lines) expected += line + "\n";
    EXPECT_EQ(captured.out, expected);
    EXPECT_EQ(captured.err, "");
}
