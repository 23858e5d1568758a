#include "printable_text.h"

#include <algorithm>

#include <utf8.h>

#include "file_paths.h"

namespace vfs {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_escape(std::string& out, uint32_t value) {
    out += "\\x";
    // Two digits are enough: callers pass a control code point, at most 0x9f, or a single byte.
    out += hex_digits[(value >> 4) & 0xf];
    out += hex_digits[value & 0xf];
}

void append_wide_escape(std::string& out, uint32_t code_point) {
    out += "\\u";
    // Highest digit first: 0x202e gives 2, 0, 2, e.
    for (int shift = 12; shift >= 0; shift -= 4) out += hex_digits[(code_point >> shift) & 0xf];
}

bool is_control(uint32_t code_point) { return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f); }

// The embeddings, overrides and isolates, which make a terminal show the
// text that follows them in another direction: "abc\u202etxt.exe" would
// show as "abcexe.txt".
bool is_bidi_control(uint32_t code_point) {
    return (code_point >= 0x202a && code_point <= 0x202e) || (code_point >= 0x2066 && code_point <= 0x2069);
}

}  // namespace

bool is_printable_as_is(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return b >= 0x20 && b < 0x7f;
    });
}

std::string printable_text(std::string_view text) {
    if (is_printable_as_is(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (auto it = text.begin(); it != text.end();) {
        const auto lead = static_cast<unsigned char>(*it);
        if (lead < 0x80) {
            if (is_control(lead)) {
                append_escape(out, lead);
            } else {
                out += *it;
            }
            ++it;
            continue;
        }
        auto next = it;
        try {
            const uint32_t code_point = utf8::next(next, text.end());
            if (is_control(code_point)) {
                append_escape(out, code_point);
            } else if (is_bidi_control(code_point)) {
                append_wide_escape(out, code_point);
            } else {
                out.append(it, next);
            }
            it = next;
        } catch (const utf8::exception&) {
            append_escape(out, lead);
            ++it;
        }
    }
    return out;
}

std::string shown_path(std::string_view path) {
    std::string text(path);
    if (host_uses_windows_rules) std::replace(text.begin(), text.end(), '/', '\\');
    return printable_text(text);
}

}  // namespace vfs
