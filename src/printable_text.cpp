#include "printable_text.h"

#include <algorithm>

#include <utf8.h>

namespace vfs {

namespace {

void append_escape(std::string& out, uint32_t value) {
    constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[(value >> 4) & 0xf];
    out += digits[value & 0xf];
}

bool is_control(uint32_t code_point) { return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f); }

}  // namespace

std::string printable_text(std::string_view text) {
    const auto plain = [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return b >= 0x20 && b < 0x7f;
    };
    if (std::all_of(text.begin(), text.end(), plain)) return std::string(text);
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

}  // namespace vfs
