// A progress indicator for long work (writing the data block of the new
// archive): one line on the error stream, "<label>: <done> of <total> (<n>%)",
// redrawn in place with a carriage return and erased again before any
// regular line is printed. It is shown only when the error stream is a
// terminal; output captured into a file or a pipe never holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace vfs {

// Shortest time between two redraws: a few per second are enough to see
// movement and cost nothing next to the work.
inline constexpr std::chrono::milliseconds progress_redraw_interval{200};

struct progress_display {
    std::ostream* out = nullptr;  // where the line goes; null: nothing is shown
    // Flushed right before the line is drawn: the stream of the regular
    // lines, which it may hold in blocks, so that they stand above it.
    std::ostream* lines = nullptr;
    std::string label;
    uint64_t total = 0;
    std::chrono::steady_clock::time_point last_draw{};
    bool drawn = false;      // drawn at least once
    size_t shown_width = 0;  // characters on the line now; 0: nothing to erase

    progress_display() = default;
    progress_display(std::ostream* out, std::string label, uint64_t total);
    progress_display(const progress_display&) = delete;
    progress_display& operator=(const progress_display&) = delete;
    // Erases the line, also when the work stops with an error, so that the
    // error message starts on a clean line.
    ~progress_display();
};

// Records that done bytes of the total are finished and redraws the line,
// unless it was drawn less than progress_redraw_interval before now. The
// first report, and the one that reaches the total, are always drawn.
void report_progress(progress_display& p, uint64_t done,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Removes the line from the screen, leaving the cursor at its start. A later
// report draws it again, once the redraw interval has passed.
void erase_progress(progress_display& p);

// The text of the line: "label: 1.5 MiB of 3.0 MiB (50%)". Neither figure
// overstates the progress: the bytes done are rounded down, the total up.
// The percentage is the exact share rounded down, so that it reaches 100
// only when everything is done; and only then do the two figures read the
// same (done equal to the total is shown as the total is).
std::string progress_text(std::string_view label, uint64_t done, uint64_t total);

// Which way a byte count is rounded to a tenth of its unit.
enum class size_rounding { down, up };

// A byte count for people: "512 B" below 1 KiB, else a tenth of the largest
// unit (up to TiB) that leaves at least 1: "1.5 KiB", "12.0 MiB", "3.2 GiB".
// Rounded up past 1023.9 of a unit, it is 1.0 of the next.
std::string human_size(uint64_t bytes, size_rounding rounding);

}  // namespace vfs
