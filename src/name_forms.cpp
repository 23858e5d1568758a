/*
 * Folds letter case and decomposes precomposed letters in UTF-8 names, and compares names by the
 * results. Text is walked as code points and invalid bytes: code points go through lookup tables,
 * or arithmetic for Hangul, and invalid bytes pass through unchanged. The comparison across
 * Unicode forms decomposes both names before folding them, while the one for letter case alone
 * only folds. No state is kept between calls.
 */
#include "name_forms.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include <utf8.h>

namespace vfs {

namespace {

struct code_point_pair {
    char32_t key;
    char32_t value;
};

struct canonical_decomposition {
    char32_t key;
    char32_t first;
    char32_t second;  // 0 for a decomposition into one code point
};

#include "unicode_tables.inc"

template <typename Entry, size_t N>
const Entry* find_entry(const Entry (&table)[N], char32_t key) {
    // The binary search needs each table in ascending key order. Null means no entry, which
    // callers read as class 0 or as a code point that stays as it is.
    const Entry* at =
        std::lower_bound(std::begin(table), std::end(table), key, [](const Entry& e, char32_t k) { return e.key < k; });
    return at != std::end(table) && at->key == key ? at : nullptr;
}

// Calls each(code point) for every code point of valid UTF-8 and
// invalid(byte) for each byte that is not part of one.
template <typename OnCodePoint, typename OnByte>
void for_each_code_point(std::string_view text, OnCodePoint each, OnByte invalid) {
    auto it = text.begin();
    while (it != text.end()) {
        const auto bad = utf8::find_invalid(it, text.end());
        while (it != bad) each(static_cast<char32_t>(utf8::unchecked::next(it)));
        if (bad == text.end()) break;
        // Only one byte is given up before the search resumes, so a cut-off sequence such as E2 82
        // before "A" is reported as two invalid bytes and "A" is still read.
        invalid(*it);
        ++it;
    }
}

void append_code_point(std::string& out, char32_t cp) { utf8::unchecked::append(cp, std::back_inserter(out)); }

uint32_t combining_class(char32_t cp) {
    const code_point_pair* at = find_entry(combining_classes, cp);
    return at == nullptr ? 0 : at->value;
}

// Hangul syllables decompose by arithmetic, not by the table.
constexpr char32_t hangul_first = 0xAC00, hangul_count = 11172, jamo_l = 0x1100, jamo_v = 0x1161, jamo_t = 0x11A7;
constexpr char32_t jamo_t_count = 28, jamo_vt_count = 21 * 28;

void decompose_into(std::vector<char32_t>& out, char32_t cp) {
    if (cp >= hangul_first && cp < hangul_first + hangul_count) {
        // U+D55C has index 10588: 10588 / 588 = 18 gives U+1112, the remainder 4 / 28 = 0 gives
        // U+1161, and 10588 % 28 = 4 gives U+11AB.
        const char32_t index = cp - hangul_first;
        out.push_back(jamo_l + index / jamo_vt_count);
        out.push_back(jamo_v + (index % jamo_vt_count) / jamo_t_count);
        // Remainder 0 is a syllable without a final consonant, so jamo_t itself is never written.
        if (index % jamo_t_count != 0) out.push_back(jamo_t + index % jamo_t_count);
        return;
    }
    const canonical_decomposition* d = find_entry(canonical_decompositions, cp);
    if (d == nullptr) {
        out.push_back(cp);
        return;
    }
    // The parts can have decompositions of their own, so each is expanded until the table has no
    // entry.
    decompose_into(out, d->first);
    if (d->second != 0) decompose_into(out, d->second);
}

}  // namespace

std::string fold_case(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for_each_code_point(
        utf8,
        [&](char32_t cp) {
            if (cp < 0x80) {
                out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
                return;
            }
            const code_point_pair* at = find_entry(simple_case_folds, cp);
            append_code_point(out, at == nullptr ? cp : at->value);
        },
        [&](char byte) { out += byte; });
    return out;
}

std::string decompose(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::vector<char32_t> run;  // code points since the last invalid byte
    const auto flush = [&] {
        // Canonical order: each run of combining marks sorted by class,
        // marks of one class keeping their order.
        for (size_t start = 0; start < run.size();) {
            // Class 0 bounds a sort: marks never move across such a code point.
            if (combining_class(run[start]) == 0) {
                ++start;
                continue;
            }
            size_t end = start;
            while (end < run.size() && combining_class(run[end]) != 0) ++end;
            std::stable_sort(run.begin() + static_cast<std::ptrdiff_t>(start),
                             run.begin() + static_cast<std::ptrdiff_t>(end),
                             [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
            start = end;
        }
        for (const char32_t cp : run) append_code_point(out, cp);
        run.clear();
    };
    for_each_code_point(
        utf8, [&](char32_t cp) { decompose_into(run, cp); },
        [&](char byte) {
            // What came before the byte must be written first, and marks on either side of it are
            // not sorted together.
            flush();
            out += byte;
        });
    flush();
    return out;
}

bool same_ignoring_case_from(std::string_view a, std::string_view b, size_t i) {
    // Where one name ends and the rest of the other is ASCII, their
    // foldings differ too.
    const auto ascii = [](char ch) { return static_cast<unsigned char>(ch) < 0x80; };
    const size_t common = std::min(a.size(), b.size());
    // The caller has already ruled out that both names end at i. "abc" and "abcd" stop here at i =
    // 3.
    if (i == common && std::all_of(a.begin() + static_cast<std::ptrdiff_t>(i), a.end(), ascii) &&
        std::all_of(b.begin() + static_cast<std::ptrdiff_t>(i), b.end(), ascii))
        return false;
    return fold_case(a) == fold_case(b);
}

bool differ_in_unicode_form_only(std::string_view a, std::string_view b) {
    if (a == b) return false;
    // Also true for names that differ in letter case alone, such as "A" and "a".
    return fold_case(decompose(a)) == fold_case(decompose(b));
}

}  // namespace vfs
