// Standard output in blocks of whole lines (a large mod prints a hundred
// thousand "Replacing" lines; a Windows console takes each write slowly),
// and the UTF-16 text of one write to a Windows console. The console's own
// call cannot be had in a test run (under Wine the programs' output is a
// pipe); what it is given is tested here on every host.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "console_program.h"

using namespace vfs;

namespace {

// A line_block_buffer that records what it passes on.
struct recorded_stream {
    std::vector<std::string> calls;
    bool fail = false;
    line_block_buffer buffer;
    std::ostream out;
    explicit recorded_stream(size_t block)
        : buffer(
              [this](std::string_view text) {
                  calls.emplace_back(text);
                  return !fail;
              },
              block),
          out(&buffer) {}
};

}  // namespace

TEST(ConsoleText, LinesGoOutInBlocksOfWholeLines) {
    struct block_case {
        const char* what;
        std::vector<std::string> writes;  // "" stands for a flush
        std::vector<std::string> calls;   // what the sink was given, in order
    };
    const std::string ten = "123456789\n";
    const std::vector<block_case> cases = {
        {"held until a block is full, then up to the last line end", {ten, ten, ten}, {ten + ten}},
        {"a flush passes on the rest", {ten, ten, ten, ""}, {ten + ten, ten}},
        {"a line begun stays held", {"abc\n" + std::string(20, 'd')}, {"abc\n"}},
        {"and goes once it ends", {"abc\n" + std::string(20, 'd'), "e\n"}, {"abc\n", std::string(20, 'd') + "e\n"}},
        {"a line longer than a block goes whole", {std::string(40, 'x')}, {std::string(40, 'x')}},
        {"a flush of nothing passes nothing on", {"", ""}, {}},
        // U+00E9 is two bytes: a flush between them holds the first back.
        {"a flush inside a character holds it back", {"a\xc3", "", "\xa9", ""}, {"a", "\xc3\xa9"}},
    };
    for (const block_case& c : cases) {
        recorded_stream s(16);
        for (const std::string& w : c.writes) (w.empty() ? s.out.flush() : s.out << w);
        EXPECT_EQ(s.calls, c.calls) << c.what;
        EXPECT_TRUE(s.out.good()) << c.what;
    }
}

TEST(ConsoleText, AHundredThousandLinesInFewWritesAndNothingLost) {
    std::string all;
    {
        recorded_stream s(size_t(16) << 10);
        for (int k = 0; k < 100000; ++k) {
            const std::string line = "Replacing /dir" + std::to_string(k % 997) + "/file" + std::to_string(k) + ".dds";
            s.out << line << '\n';
            all += line + '\n';
        }
        s.out.flush();
        std::string joined;
        for (const std::string& call : s.calls) {
            EXPECT_EQ(call.back(), '\n');
            EXPECT_LE(call.size(), (size_t(16) << 10) + 64);
            joined += call;
        }
        EXPECT_EQ(joined, all);
        EXPECT_LE(s.calls.size(), all.size() / (size_t(16) << 10) + 2);
    }
}

TEST(ConsoleText, ASinkThatFailsFailsTheStream) {
    recorded_stream s(16);
    s.fail = true;
    s.out << "a line\n" << std::flush;
    EXPECT_TRUE(s.out.bad());
    recorded_stream full(16);
    full.fail = true;
    full.out << std::string(40, 'x');
    EXPECT_TRUE(full.out.bad());
}

TEST(ConsoleText, WholeCharactersOfUtf8) {
    const std::vector<std::pair<std::string, size_t>> cases = {
        {"", 0},
        {"abc", 3},
        {"a\xc3", 1},              // the first of two bytes
        {"a\xc3\xa9", 3},          // U+00E9 whole
        {"\xe2\x82", 0},           // two of three bytes (U+20AC)
        {"\xe2\x82\xac", 3},       // U+20AC whole
        {"x\xf0\x9f\x98", 1},      // three of four bytes (U+1F600)
        {"x\xf0\x9f\x98\x80", 5},  // U+1F600 whole
        {"a\x80", 2},              // a lone continuation byte is no UTF-8: whole
        {"a\xff", 2},              // nor is 0xFF
    };
    for (const auto& [text, whole] : cases) EXPECT_EQ(whole_utf8_length(text), whole) << text;
}

TEST(ConsoleText, Utf16ForTheConsole) {
    const std::vector<std::pair<std::string, std::u16string>> cases = {
        {"Replacing /a.txt\n", u"Replacing /a.txt\n"},
        {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},  // U+1F600 as a surrogate pair
        {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},  // U+10FFFF, the last code point
        {"a\xff"
         "b",
         u"a\ufffdb"},          // a byte that is no UTF-8
        {"a\xc3", u"a\ufffd"},  // a character cut short
    };
    for (const auto& [utf8, wide] : cases) EXPECT_EQ(console_utf16(utf8), wide) << utf8;
}
