/*
 * Tests the counts with table cases where the three units differ: a combining mark, a non-BMP
 * emoji, an emoji with a skin-tone modifier, CRLF as one grapheme and an ill-formed byte as
 * U+FFFD. It then checks prefix cuts at grapheme boundaries, pieces that point into the source,
 * and a UTF-16 round trip.
 */
#include "platform/text/UnicodeCounts.hpp"

#include <gtest/gtest.h>

namespace kavri {
namespace {

TEST(UnicodeCountsTest, CountsTable) {
    struct Case {
        std::string text;
        std::size_t scalars, utf16, graphemes;
    };
    const Case cases[] = {
        {"", 0, 0, 0},
        {"abc", 3, 3, 3},
        {"\xC3\xA9", 1, 1, 1},                          // é precomposed
        {"e\xCC\x81", 2, 2, 1},                         // e + combining acute
        {"\xF0\x9F\x98\x80", 1, 2, 1},                  // emoji outside the BMP
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2, 4, 1},  // thumbs up + skin tone
        {"\r\n", 2, 2, 1},
        {"a\xFF"
         "b",
         3, 3, 3},  // ill-formed byte counts as U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::scalarCount(c.text), c.scalars) << c.text;
        EXPECT_EQ(unicode::utf16Count(c.text), c.utf16) << c.text;
        EXPECT_EQ(unicode::graphemeCount(c.text), c.graphemes) << c.text;
    }
}

TEST(UnicodeCountsTest, PrefixNeverSplitsACharacter) {
    const std::string text =
        "ae\xCC\x81"
        "b";  // a, e+acute, b
    EXPECT_EQ(unicode::graphemePrefixBytes(text, 0), 0u);
    EXPECT_EQ(unicode::graphemePrefixBytes(text, 1), 1u);
    // e plus the combining acute takes three bytes, so two characters end at byte 1 + 3 = 4.
    EXPECT_EQ(unicode::graphemePrefixBytes(text, 2), 4u);
    EXPECT_EQ(unicode::graphemePrefixBytes(text, 3), text.size());
    EXPECT_EQ(unicode::graphemePrefixBytes(text, 10), text.size());
}

TEST(UnicodeCountsTest, GraphemesAreViewsOfWholeCharacters) {
    const std::string text = "ae\xCC\x81\r\n\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
    const auto pieces = unicode::graphemes(text);
    EXPECT_EQ(pieces, (std::vector<std::string_view>{"a", "e\xCC\x81", "\r\n",
                                                     "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"}));
    // The same pointer, not merely equal bytes: pieces are views into text.
    EXPECT_EQ(pieces[0].data(), text.data());
    EXPECT_TRUE(unicode::graphemes("").empty());
}

TEST(UnicodeCountsTest, Utf16RoundTrip) {
    const std::string text = "x\xF0\x9F\x98\x80y";
    // x, two units for the emoji's surrogate pair, then y.
    EXPECT_EQ(unicode::toUtf16(text).size(), 4u);
    EXPECT_EQ(unicode::toUtf8(unicode::toUtf16(text)), text);
}

}  // namespace
}  // namespace kavri
