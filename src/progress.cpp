#include "progress.h"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <utility>

namespace vfs {

progress_display::progress_display(std::ostream* out_, std::string label_, uint64_t total_)
    : out(out_), label(std::move(label_)), total(total_) {}

progress_display::~progress_display() { erase_progress(*this); }

std::string human_size(uint64_t bytes, size_rounding rounding) {
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    size_t unit = 0;
    uint64_t unit_size = 1024;
    while (bytes / unit_size >= 1024 && unit + 1 < std::size(units)) {
        unit_size *= 1024;
        ++unit;
    }
    // In whole numbers, exact at every size: bytes / unit_size is below
    // 2^24 of the largest unit, and the rest below unit_size.
    const uint64_t rest = bytes % unit_size;
    uint64_t tenths = bytes / unit_size * 10 + rest * 10 / unit_size;
    if (rounding == size_rounding::up && rest * 10 % unit_size != 0) ++tenths;
    if (tenths == 10240 && unit + 1 < std::size(units)) {
        tenths = 10;
        ++unit;
    }
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit];
}

namespace {

// done * 100 / total rounded down; 100 only when done is the total.
unsigned percent_done(uint64_t done, uint64_t total) {
    if (done >= total) return 100;
    if (done <= UINT64_MAX / 100) return static_cast<unsigned>(done * 100 / total);
    // Beyond 160 PiB: near enough, and still short of 100.
    return static_cast<unsigned>(std::min<uint64_t>(done / (total / 100), 99));
}

}  // namespace

std::string progress_text(std::string_view label, uint64_t done, uint64_t total) {
    done = std::min(done, total);
    const std::string total_text = human_size(total, size_rounding::up);
    const std::string done_text = done == total ? total_text : human_size(done, size_rounding::down);
    return std::string(label) + ": " + done_text + " of " + total_text + " (" +
           std::to_string(percent_done(done, total)) + "%)";
}

void report_progress(progress_display& p, uint64_t done, std::chrono::steady_clock::time_point now) {
    if (p.out == nullptr) return;
    // The end is always shown, so that a finished copy never stays at 99 %.
    if (p.drawn && done < p.total && now - p.last_draw < progress_redraw_interval) return;
    std::string text = progress_text(p.label, done, p.total);
    // Blanks cover what is left of a longer line drawn before. Plain blanks
    // and a carriage return work on every console, escape sequences do not.
    const size_t width = text.size();
    if (width < p.shown_width) text.append(p.shown_width - width, ' ');
    if (p.lines != nullptr) p.lines->flush();
    *p.out << '\r' << text << std::flush;
    p.shown_width = width;
    p.drawn = true;
    p.last_draw = now;
}

void erase_progress(progress_display& p) {
    if (p.out == nullptr || p.shown_width == 0) return;
    *p.out << '\r' << std::string(p.shown_width, ' ') << '\r' << std::flush;
    // The redraw interval still counts from the last draw, so a run of
    // regular lines (many replaced files) does not make the line flicker.
    p.shown_width = 0;
}

}  // namespace vfs
