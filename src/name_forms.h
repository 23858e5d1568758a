// Two names that one file system takes for the same file, or that a modder
// takes for the same name: letter case folded as file systems that ignore
// it fold it (Unicode's simple case folding, every letter with another case,
// not only A to Z), and the canonical decomposition that makes a name
// written with precomposed letters ("ü") equal to one written with a base
// letter and a combining mark ("u" + U+0308), as some zip tools and other
// systems write names. The tables are made at build time from the Unicode
// Character Database (cmake/unicode_tables.cmake).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vfs {

// The name with every code point replaced by its simple case folding
// ("Über.TXT" -> "über.txt", "ΣΑΣ" -> "σασ"). Bytes that are not valid UTF-8
// stay as they are.
std::string fold_case(std::string_view utf8);

// The name in canonical decomposition (Unicode's NFD): precomposed letters
// taken apart, combining marks in their canonical order. Bytes that are not
// valid UTF-8 stay as they are.
std::string decompose(std::string_view utf8);

// same_ignoring_case from byte i on, where the two names part and a byte
// beyond ASCII is involved.
bool same_ignoring_case_from(std::string_view a, std::string_view b, size_t i);

// Whether two names are equal with letter case folded as fold_case folds
// it. Inline, since names are compared with every record of an archive: two
// names mostly part at two ASCII bytes, which settles it here.
inline bool same_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    size_t i = 0;
    while (i < common && lower(a[i]) == lower(b[i])) ++i;
    if (i == a.size() && i == b.size()) return true;
    // Only code points beyond ASCII can fold to another length.
    if (i < common && static_cast<unsigned char>(a[i]) < 0x80 && static_cast<unsigned char>(b[i]) < 0x80) return false;
    return same_ignoring_case_from(a, b, i);
}

// Whether two names that differ as bytes are the same text in another
// Unicode form, letter case aside.
bool differ_in_unicode_form_only(std::string_view a, std::string_view b);

}  // namespace vfs
