#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>

#include "file_paths.h"

namespace vfs {

progress_display::progress_display(std::ostream* out_, std::string label_, uint64_t total_)
    : out(out_), label(std::move(label_)), total(total_) {}

progress_display::~progress_display() { erase_progress(*this); }

progress_display progress_on_terminal(std::string label, uint64_t total) {
    return progress_display(error_stream_is_terminal() ? &std::cerr : nullptr, std::move(label), total);
}

std::string human_size(uint64_t bytes) {
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string progress_text(std::string_view label, uint64_t done, uint64_t total) {
    done = std::min(done, total);
    // In floating point: done * 100 overflows 64 bits for the largest sizes.
    const auto percent =
        total == 0 ? 100u : static_cast<unsigned>(static_cast<long double>(done) * 100 / static_cast<long double>(total));
    return std::string(label) + ": " + human_size(done) + " of " + human_size(total) + " (" + std::to_string(percent) +
           "%)";
}

void report_progress(progress_display& p, uint64_t done, std::chrono::steady_clock::time_point now) {
    if (p.out == nullptr) return;
    if (p.drawn && now - p.last_draw < progress_redraw_interval) return;
    std::string text = progress_text(p.label, done, p.total);
    // Blanks cover what is left of a longer line drawn before. Plain blanks
    // and a carriage return work on every console, escape sequences do not.
    const size_t width = text.size();
    if (width < p.shown_width) text.append(p.shown_width - width, ' ');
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
