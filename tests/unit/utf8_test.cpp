/*
 * Tests the UTF-8 layer in the order in which text passes through it: finding invalid bytes,
 * counting and decoding code points, turning line ends into line feeds, and decode_text, which
 * validates before it normalises. The byte strings sit at the limits of each sequence length,
 * where a wrong bound would show.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace bootclock {
namespace {

using namespace std::string_literals;

// The rows pair the smallest and largest forms with the gap for surrogates, so a check that is too
// strict at a limit fails here. The s suffix keeps the length of each literal; without it the text
// with the nul would end after "nul ".
TEST(FindInvalidUtf8, AcceptsWellFormedText) {
    const std::string valid[] = {
        ""s,
        "dtparam=audio=on\n"s,
        "nul \0 inside"s,
        "caf\xC3\xA9"s,      // U+00E9, two bytes
        "\xC2\x80"s,         // U+0080, smallest two-byte form
        "\xE0\xA0\x80"s,     // U+0800, smallest three-byte form
        "\xED\x9F\xBF"s,     // U+D7FF, just below the surrogates
        "\xEE\x80\x80"s,     // U+E000, just above them
        "\xEF\xBC\x91"s,     // U+FF11 fullwidth one
        "\xF0\x90\x80\x80"s, // U+10000, smallest four-byte form
        "\xF4\x8F\xBF\xBF"s, // U+10FFFF, the largest code point
        "\xD9\xA0\xE0\xA5\xA6\xF0\x9F\x98\x80"s,
    };
    for (const auto& text : valid) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(find_invalid_utf8(text), std::nullopt);
    }
}

// The offset is that of the byte that starts the bad sequence, not of the byte where it goes
// wrong. In E2 28 A1 the second byte is the wrong one, but the answer is 0. A sequence cut off by
// the end of the text is reported the same way: "abc" and a lone C3 give 3.
TEST(FindInvalidUtf8, ReportsOffsetOfFirstBadByte) {
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t offset;
    };
    const Case cases[] = {
        {"stray continuation byte", "ab\x80"s, 2},
        {"two-byte overlong", "\xC0\xAF"s, 0},
        {"two-byte overlong C1", "x\xC1\xBF"s, 1},
        {"three-byte overlong", "\xE0\x80\xAF"s, 0},
        {"three-byte overlong just below U+0800", "\xE0\x9F\xBF"s, 0},
        {"four-byte overlong", "\xF0\x8F\xBF\xBF"s, 0},
        {"encoded surrogate U+D800", "ok\xED\xA0\x80"s, 2},
        {"encoded surrogate U+DFFF", "\xED\xBF\xBF"s, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80"s, 0},
        {"F5 lead byte", "\xF5\x80\x80\x80"s, 0},
        {"FF byte", "a\xFF"s, 1},
        {"truncated two-byte at the end", "abc\xC3"s, 3},
        {"truncated three-byte at the end", "\xE2\x82"s, 0},
        {"truncated four-byte at the end", "\xF0\x9F\x98"s, 0},
        {"lead byte followed by ASCII", "\xC3(x"s, 0},
        {"bad continuation in the middle", "\xE2\x28\xA1"s, 0},
        {"after valid multi-byte text", "\xC3\xA9\xC3\xA9\xC3"s, 4},
        {"Latin-1 text", "caf\xE9\n"s, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(find_invalid_utf8(c.bytes), std::optional<std::size_t>(c.offset));
    }
}

TEST(CountCodePoints, CountsCharactersNotBytes) {
    EXPECT_EQ(count_code_points(""), 0u);
    EXPECT_EQ(count_code_points("abc\n"), 4u);
    EXPECT_EQ(count_code_points("a\0b"s), 3u);
    EXPECT_EQ(count_code_points("caf\xC3\xA9"), 4u);
    // Three, four and one bytes: eight bytes but three characters.
    EXPECT_EQ(count_code_points("\xE0\xA5\xA6\xF0\x9F\x98\x80!"), 3u);
}

TEST(DecodeCodePoint, DecodesEachLength) {
    struct Case {
        std::string text;
        char32_t code_point;
        std::size_t length;
    };
    const Case cases[] = {
        {"A", U'A', 1},
        {"\xC3\xA9", U'\u00E9', 2},
        {"\xD9\xA5", U'\u0665', 2},
        {"\xEF\xBC\x99", U'\uFF19', 3},
        {"\xF0\x9D\x9F\x8E", U'\U0001D7CE', 4},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        // No row expects a length of 0, so a call that leaves it unset is noticed.
        std::size_t length = 0;
        // The character stands between two others, so the test shows that decoding starts at the
        // given byte offset and stops at the end of the sequence. For C3 A9 the payload bits are 3
        // and 0x29, and 3 * 64 + 0x29 is U+00E9 with length 2.
        EXPECT_EQ(decode_code_point("x" + c.text + "y", 1, &length), c.code_point);
        EXPECT_EQ(length, c.length);
    }
}

// CR followed by LF counts as one line end, and a CR on its own as another. So "\r\r\n" is a lone
// CR and a pair, giving two line feeds, and "\n\r" also gives two because that order is no pair.
TEST(NormaliseLineEnds, TurnsCrLfAndLoneCrIntoLf) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"a\nb\n", "a\nb\n"},
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\rb\r", "a\nb\n"},
        {"\r\r\n", "\n\n"},
        {"\n\r", "\n\n"},
        {"\r\n\r\n\r", "\n\n\n"},
        {"x\r\r\r\ny", "x\n\n\ny"},
        {"\xC3\xA9\r\n", "\xC3\xA9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(normalise_line_ends(c.in), c.out);
    }
}

TEST(DecodeText, ValidatesThenNormalises) {
    EXPECT_EQ(decode_text("a\r\n\xC3\xA9\r"), "a\n\xC3\xA9\n");
    try {
        // "line" and the CR LF take six bytes, so the bad byte is at 6. Had the line end been
        // changed first, it would be at 5.
        decode_text("line\r\n\xC0\xAF");
        // Reached only if nothing was thrown; without it the test would pass when the bad bytes
        // are accepted.
        FAIL() << "invalid UTF-8 was accepted";
    } catch (const std::runtime_error& e) {
        // The offset is that of the bytes as read, before any line-end change.
        EXPECT_NE(std::string(e.what()).find("offset 6"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace bootclock
