// The progress line: its text, how often it is drawn, that it is erased
// before regular output, and that it appears on a terminal only.
#include "progress.h"

#include "output_file.h"
#include "vfs_rebuild.h"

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
    struct size_case {
        uint64_t bytes;
        std::string down;  // as the bytes done are shown
        std::string up;    // as the total is shown
    };
    const std::vector<size_case> sizes = {
        {0, "0 B", "0 B"},
        {1023, "1023 B", "1023 B"},
        {1024, "1.0 KiB", "1.0 KiB"},
        {1075, "1.0 KiB", "1.1 KiB"},
        {1536, "1.5 KiB", "1.5 KiB"},
        {(1 << 20) - 1, "1023.9 KiB", "1.0 MiB"},  // rounded up into the next unit
        {10 << 20, "10.0 MiB", "10.0 MiB"},
        {(uint64_t(3) << 30) + (uint64_t(1) << 29), "3.5 GiB", "3.5 GiB"},
        {(uint64_t(1) << 30) + 1, "1.0 GiB", "1.1 GiB"},
        {uint64_t(5) << 40, "5.0 TiB", "5.0 TiB"},
        {uint64_t(2048) << 40, "2048.0 TiB", "2048.0 TiB"},
        {UINT64_MAX, "16777215.9 TiB", "16777216.0 TiB"},
    };
    for (const size_case& c : sizes) {
        EXPECT_EQ(human_size(c.bytes, size_rounding::down), c.down) << c.bytes;
        EXPECT_EQ(human_size(c.bytes, size_rounding::up), c.up) << c.bytes;
    }

    struct text_case {
        uint64_t done;
        uint64_t total;
        std::string text;
    };
    const std::vector<text_case> texts = {
        {512, 2048, "x: 512 B of 2.0 KiB (25%)"},
        {0, 0, "x: 0 B of 0 B (100%)"},
        {300, 200, "x: 200 B of 200 B (100%)"},
        {199, 200, "x: 199 B of 200 B (99%)"},
        // Numbers that look alike mean done: never "1.0 KiB of 1.0 KiB (95%)".
        {1024, 1075, "x: 1.0 KiB of 1.1 KiB (95%)"},
        {1075, 1075, "x: 1.1 KiB of 1.1 KiB (100%)"},
        {(1 << 20) - 1, (1 << 20) - 1, "x: 1.0 MiB of 1.0 MiB (100%)"},
        {(1 << 20) - 2, (1 << 20) - 1, "x: 1023.9 KiB of 1.0 MiB (99%)"},
        // No overflow for the largest sizes.
        {uint64_t(1) << 62, uint64_t(1) << 63, "x: 4194304.0 TiB of 8388608.0 TiB (50%)"},
        {UINT64_MAX - 1, UINT64_MAX, "x: 16777215.9 TiB of 16777216.0 TiB (99%)"},
    };
    for (const text_case& c : texts) EXPECT_EQ(progress_text("x", c.done, c.total), c.text) << c.done << " " << c.total;
}

TEST(Progress, TheFiguresLookAlikeExactlyWhenThePercentageIs100) {
    // Around every unit boundary and at shares near the end: the percentage
    // never exceeds the true share, and reads 100 exactly when everything is
    // done, which is exactly when the two figures read the same.
    std::vector<uint64_t> totals;
    for (const uint64_t unit : {uint64_t(1) << 10, uint64_t(1) << 20, uint64_t(1) << 30, uint64_t(1) << 40})
        for (const uint64_t near :
             {unit - 1, unit, unit + 1, unit + unit / 20, 1023 * unit + unit / 2, 1024 * unit - 1})
            totals.push_back(near);
    for (const uint64_t total : totals) {
        for (const uint64_t done :
             {uint64_t(0), total / 2, total - total / 20, total - total / 1000, total - 1, total}) {
            const std::string text = progress_text("x", done, total);
            const std::string figures = text.substr(3, text.find(" (") - 3);
            const std::string done_text = figures.substr(0, figures.find(" of "));
            const std::string total_text = figures.substr(figures.find(" of ") + 4);
            const unsigned percent = std::stoul(text.substr(text.find(" (") + 2));
            EXPECT_EQ(done_text == total_text, done == total) << text;
            EXPECT_EQ(percent == 100, done == total) << text;
            EXPECT_LE(percent, static_cast<long double>(done) * 100 / total) << text;
        }
    }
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
        EXPECT_EQ(screen_of(out.str()), std::vector<std::string>{"data block: 1023.9 KiB of 4.0 MiB (24%)"});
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
        // The end is drawn at once: a finished copy never stays below 100 %.
        report_progress(p, 4 << 20, t0 + 3 * progress_redraw_interval + 1ms);
        EXPECT_EQ(screen_of(out.str()), std::vector<std::string>{"data block: 4.0 MiB of 4.0 MiB (100%)"});
    }
    // Going out of scope, as when the work stops with an error, erases it.
    EXPECT_TRUE(screen_of(out.str()).empty()) << out.str();

    // Without a terminal nothing is ever written.
    progress_display inactive(nullptr, "data block", 10);
    report_progress(inactive, 5, t0);
    erase_progress(inactive);
    EXPECT_EQ(inactive.shown_width, 0u);
}

// The regular lines may be held in blocks; each time the progress line is
// drawn they are flushed first, so that they stand above it, and only then.
TEST(Progress, FlushesTheRegularLinesBeforeItDrawsItself) {
    struct counted_flushes : std::stringbuf {
        int flushes = 0;
        int sync() override {
            ++flushes;
            return 0;
        }
    };
    counted_flushes lines_buf;
    std::ostream lines(&lines_buf);
    std::ostringstream out;
    progress_display p(&out, "data block", 100);
    p.lines = &lines;
    report_progress(p, 10, t0);
    EXPECT_EQ(lines_buf.flushes, 1);
    report_progress(p, 20, t0 + 1ms);  // too soon: not drawn
    EXPECT_EQ(lines_buf.flushes, 1);
    report_progress(p, 30, t0 + progress_redraw_interval);
    EXPECT_EQ(lines_buf.flushes, 2);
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

TEST(Progress, OnATerminalTheTotalCountsReplacementFiles) {
    // A kept file of 1 MiB, and a small record replaced by 3 MiB: the line
    // starts at "0 B of 4.0 MiB", not of the backup's stored data alone.
    temp_dir dir;
    write_file(dir / "data.vfs", build_vfs(files_in_sub({byte_pattern(1 << 20, 1), "small"})));
    write_file(dir / "data/sub/f1.bin", byte_pattern(3 << 20, 2));
    std::filesystem::copy_file(INSERT_INTO_VFS_EXE, dir / "insert_into_vfs");

    const std::optional<terminal_run> run = run_in_terminal(dir / "insert_into_vfs", dir.path);
    if (!run) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    EXPECT_EQ(run->status, 0) << run->raw;
    EXPECT_NE(run->raw.find("\rdata block: 0 B of 4.0 MiB (0%)"), std::string::npos) << run->raw;
    EXPECT_EQ(screen_of(run->raw), lines_of(lines_for("data.vfs", "Replacing /sub/f1.bin\n"))) << run->raw;
}

TEST(Progress, MovesWhileOneLargeReplacementFileIsCopied) {
    // A kept file of 1000 bytes, and one replaced by a file of more than one
    // part: the bytes done move through the file part by part.
    temp_dir dir;
    const uint64_t large = vfs::copy_progress_part + 5000;
    write_file(dir / "data/sub/f1.bin", std::string(static_cast<size_t>(large), 'x'));
    const std::vector<std::byte> backup = build_vfs(files_in_sub({byte_pattern(1000, 1), "small"}));
    std::vector<uint64_t> done;
    uint64_t total = 0;
    (void)vfs_test::rebuild_image(backup, (dir / "data.vfs").string(), [&](const vfs::rebuild_event& e) {
        if (e.what != vfs::rebuild_event::kind::bytes_done) return;
        if (done.empty() || done.back() != e.done) done.push_back(e.done);
        total = e.total;
    });
    EXPECT_EQ(total, 1000 + large);
    EXPECT_EQ(done, (std::vector<uint64_t>{0, 1000, 1000 + vfs::copy_progress_part, 1000 + large}));
}
