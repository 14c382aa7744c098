/*
 * Tests promises of the Regex header against ICU. Invalid patterns raise invalidPattern with its
 * domain and description, and matchesWhole rejects a trailing line break that findsIn accepts. It
 * also covers Unicode-aware classes, left-to-right matches with group reporting, replaceAll
 * keeping the text between matches, and matchFailed from deep backtracking.
 */
#include "platform/text/Regex.hpp"

#include <gtest/gtest.h>

namespace kavri {
namespace {

TEST(RegexTest, RefusesAnInvalidPattern) {
    try {
        Regex broken("(unclosed");
        FAIL() << "compiled";
    } catch (const RegexError& error) {
        EXPECT_EQ(error.kind(), RegexError::Case::invalidPattern);
        EXPECT_EQ(error.domain(), "KavriPlatform.RegexError");
        EXPECT_EQ(error.description(), "invalidPattern");
    }
}

TEST(RegexTest, WholeMatchDoesNotAcceptATrailingLineBreak) {
    const Regex word("^[a-z]{3,}$");
    EXPECT_TRUE(word.matchesWhole(std::string_view("abc")));
    EXPECT_FALSE(
        word.matchesWhole(std::string_view("abc\n")));  // a plain search's "$" would allow this
    EXPECT_TRUE(word.findsIn(u"abc\n"));
    EXPECT_FALSE(word.matchesWhole(std::string_view("ab")));
}

TEST(RegexTest, IcuClassesAreUnicodeAware) {
    // \w and \b follow Unicode letters; \d takes every decimal digit, not only ASCII.
    EXPECT_TRUE(Regex(R"(^\w+$)")
                    .matchesWhole(std::string_view("bl\xC3\xA5"
                                                   "b\xC3\xA6r")));
    EXPECT_TRUE(Regex(R"(^\d$)").matchesWhole(std::string_view("\xD9\xA3")));  // Arabic-Indic three
    EXPECT_TRUE(Regex(R"((?<!\w)x)").findsIn(u" x"));
    // "æ" is a word character, so the negative look-behind refuses the x after it.
    EXPECT_FALSE(Regex(R"((?<!\w)x)").findsIn(u"\u00E6x"));
}

TEST(RegexTest, MatchesAreLeftToRightWithoutOverlapAndReportGroups) {
    const Regex pair(R"(a(b)?)");
    // The matches are "ab" at [0,2), "a" at [3,4) and "ab" at [6,8); the x at offset 5 is skipped.
    const auto matches = pair.allMatches(u"ab a xab");
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].whole.begin, 0u);
    EXPECT_EQ(matches[0].whole.end, 2u);
    EXPECT_TRUE(matches[0].took(1));
    EXPECT_FALSE(matches[1].took(1));
    EXPECT_EQ(matches[2].whole.begin, 6u);
    EXPECT_FALSE(matches[2].took(2));  // no such group
}

TEST(RegexTest, ReplaceAllCopiesTheTextBetweenMatches) {
    const Regex digits(R"(\d+)");
    // The emoji is a surrogate pair copied unchanged between matches, and \d+ takes "333" as one
    // match.
    const auto out = digits.replaceAll(
        u"a1b22c\U0001F600333",
        [](std::u16string_view, const Regex::Match&, std::u16string& into) { into += u"#"; });
    EXPECT_EQ(out, u"a#b#c\U0001F600#");
    EXPECT_EQ(digits.replaceAll(u"", [](auto, const auto&, auto& into) { into += u"#"; }), u"");
}

TEST(RegexTest, RunsOutOfBacktrackingRoomWithAnErrorNotAWrongAnswer) {
    // A repeated group keeps one saved state per step; a million steps exceed the engine's room.
    const Regex groups(R"((?:ab)+c)");
    std::u16string text;
    // 2^20 repetitions of "ab" make 2^21 code units, one saved state per repetition for the group.
    for (int i = 0; i < 1 << 20; ++i) text += u"ab";
    try {
        (void)groups.findsIn(text);
        FAIL() << "no error";
    } catch (const RegexError& error) {
        EXPECT_EQ(error.kind(), RegexError::Case::matchFailed);
    }
}

}  // namespace
}  // namespace kavri
