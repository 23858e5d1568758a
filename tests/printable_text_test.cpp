#include "printable_text.h"

#include <gtest/gtest.h>

using vfs::printable_text;

TEST(PrintableText, ControlCharactersAndInvalidBytesAreEscaped) {
    struct text_case {
        std::string text;
        std::string shown;
    };
    const std::vector<text_case> cases = {
        {"/sub/plain name.txt", "/sub/plain name.txt"},
        {"", ""},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x01\x1f ~", "\\x01\\x1f ~"},
        {"esc\x1b[2J", "esc\\x1b[2J"},
        {"tab\tcr\rlf\n", "tab\\x09cr\\x0dlf\\x0a"},
        {"del\x7f", "del\\x7f"},
        {"\xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", "\\x80 \\x85 \\x9b \\x9f"},  // U+0080 to U+009F
        {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"back\\slash \\x41", "back\\slash \\x41"},  // a backslash is no escape of its own
        // Bytes that are no UTF-8: each shows as its own value.
        {"bad\xff", "bad\\xff"},
        {"\x85", "\\x85"},                                // a lone continuation byte
        {"cut \xe2\x82", "cut \\xe2\\x82"},             // a sequence cut short
        {"\xc0\xaf", "\\xc0\\xaf"},                     // an overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},            // a UTF-16 surrogate
        {"\xc3(", "\\xc3("},
    };
    for (const text_case& c : cases) EXPECT_EQ(printable_text(c.text), c.shown) << c.shown;
}
