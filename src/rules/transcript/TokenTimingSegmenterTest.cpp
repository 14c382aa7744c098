/*
 * Tests TokenTimingSegmenter::segments through a small builder that keeps the three parallel lists
 * in step. The cases cover token sequences with their expected segments, rounding of half
 * milliseconds, timing that must be refused or accepted, and lists of unequal length. They also
 * cover the edges of the 64-bit shift and the line length limit.
 */
#include "rules/transcript/TokenTimingSegmenter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rules/KavriRulesError.hpp"

namespace kavri::tokentimingsegmentertest {
namespace {

using Segments = std::vector<TimedTextSegment>;

struct Tokens {
    std::vector<std::string> texts;
    std::vector<double> starts, durations;

    // Appends to all three lists at once, so their lengths always match, and returns the builder
    // so calls can chain.
    Tokens& add(std::string text, double start, double duration) {
        texts.push_back(std::move(text));
        starts.push_back(start);
        durations.push_back(duration);
        return *this;
    }
    // With the default offset of zero, the times stay as the tokens give them, in milliseconds.
    Segments segments(std::int64_t offset = 0) const {
        return TokenTimingSegmenter::segments(texts, starts, durations, offset);
    }
};

TEST(TokenTimingSegmenterTest, JoinsTokensIntoTimedWordsAndLines) {
    struct Case {
        const char* name;
        Tokens tokens;
        std::int64_t offset;
        Segments segments;
    };
    // Trace of the first case: "▁Hel" at 0 s opens a word, and "lo" joins it and stretches its end
    // to 300 ms. "▁world." opens a second word from 400 to 750 ms. The 5000 ms shift then gives a
    // segment from 5000 to 5750 with word starts 5000 and 5400.
    const Case cases[] = {
        {"markers open words",
         Tokens{}.add("\u2581Hel", 0.0, 0.2).add("lo", 0.2, 0.1).add("\u2581world.", 0.4, 0.35),
         5000,
         {{5000, 5750, "Hello world.", {5000, 5400}}}},
        {"a space is a marker too",
         Tokens{}.add(" a", 0, 0.1).add(" b", 0.1, 0.1),
         0,
         {{0, 200, "a b", {0, 100}}}},
        {"the first token opens a word without a marker",
         Tokens{}.add("Hi", 0.5, 0.1).add("\u2581there", 0.7, 0.1),
         0,
         {{500, 800, "Hi there", {500, 700}}}},
        {"byte tokens carry raw bytes",
         Tokens{}.add("\u2581caf", 0, 0.2).add("<0xC3>", 0.2, 0.05).add("<0xa9>", 0.25, 0.05),
         0,
         {{0, 300, "caf\u00E9", {0}}}},
        {"a byte token that is not hexadecimal is text",
         Tokens{}.add("\u2581x", 0, 0.1).add("<0xZZ>", 0.1, 0.1),
         0,
         {{0, 200, "x<0xZZ>", {0}}}},
        {"a lone continuation byte decodes as U+FFFD",
         Tokens{}.add("\u2581ok", 0, 0.1).add("<0x80>", 0.1, 0.1),
         0,
         {{0, 200, "ok\uFFFD", {0}}}},
        {"markers inside a token become spaces",
         Tokens{}.add("\u2581New\u2581York", 0, 0.4),
         0,
         {{0, 400, "New York", {0, 0}}}},
        {"lines break at sentence ends",
         Tokens{}
             .add("\u2581Yes.", 0, 0.3)
             .add("\u2581No", 0.5, 0.2)
             .add("?", 0.7, 0.05)
             .add("\u2581Maybe", 1.0, 0.3),
         100,
         {{100, 400, "Yes.", {100}}, {600, 850, "No?", {600}}, {1100, 1400, "Maybe", {1100}}}},
        {"a line of punctuation only gives no segment",
         Tokens{}.add("\u2581...", 0, 0.1).add("\u2581!", 0.2, 0.1),
         0,
         {}},
        {"words ending at their start last 1 ms",
         Tokens{}.add("\u2581a", 2.0, 0).add("\u2581b", 2.0, 0),
         0,
         {{2000, 2001, "a b", {2000, 2000}}}},
        {"no tokens", Tokens{}, 0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.tokens.segments(c.offset), c.segments) << c.name;
}

TEST(TokenTimingSegmenterTest, RoundsHalvesAwayFromZero) {
    // 0.0025 s becomes 2.5 ms and rounds up to 3, while 0.0024 s becomes 2.4 ms and rounds down to
    // 2.
    EXPECT_EQ(Tokens{}.add("\u2581a", 0.0025, 0).segments()[0].startMilliseconds, 3);
    EXPECT_EQ(Tokens{}.add("\u2581a", 0.0024, 0).segments()[0].startMilliseconds, 2);
}

TEST(TokenTimingSegmenterTest, RefusesBadTiming) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN(),
                     inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Tokens tokens;
        bool refused;
    };
    // The 0.05 ms overlap is within the 0.1 ms allowance and the 0.2 ms one is not. 1e16 s is 1e19
    // ms, which is past 2^63, and 1e308 plus 1e308 overflows to infinity. The last case shows that
    // a time is refused even when its line would give no segment.
    const Case cases[] = {
        {"overlap of 0.05 ms", Tokens{}.add("\u2581a", 0, 0.5).add("\u2581b", 0.49995, 0.1), false},
        {"overlap of 0.2 ms", Tokens{}.add("\u2581a", 0, 0.5).add("\u2581b", 0.4998, 0.1), true},
        {"negative start", Tokens{}.add("\u2581a", -0.1, 0.5), true},
        {"negative duration", Tokens{}.add("\u2581a", 0, -0.5), true},
        {"infinite start", Tokens{}.add("\u2581a", inf, 0.5), true},
        {"infinite duration", Tokens{}.add("\u2581a", 0, inf), true},
        {"not-a-number start", Tokens{}.add("\u2581a", nan, 0.5), true},
        {"not-a-number duration", Tokens{}.add("\u2581a", 0, nan), true},
        {"milliseconds past 64 bits", Tokens{}.add("\u2581a", 1e16, 1), true},
        {"a start and duration that overflow", Tokens{}.add("\u2581a", 1e308, 1e308), true},
        {"a time past 64 bits in a line without speech", Tokens{}.add("\u2581.", 1e300, 0), true},
    };
    for (const auto& c : cases) {
        if (c.refused) {
            EXPECT_THROW(c.tokens.segments(), KavriRulesError) << c.name;
        } else {
            EXPECT_NO_THROW(c.tokens.segments()) << c.name;
        }
    }
    // A try block is used instead of EXPECT_THROW so that the thrown value can be compared with
    // invalidValue itself, not just its type.
    try {
        TokenTimingSegmenter::segments({"\u2581a", "\u2581b", "\u2581c"}, {0, 1}, {0.1, 0.1, 0.1},
                                       0);
        ADD_FAILURE() << "three tokens with two starts were accepted";
    } catch (const KavriRulesError& error) {
        EXPECT_EQ(error, KavriRulesError::invalidValue());
    }
    EXPECT_THROW(TokenTimingSegmenter::segments({"\u2581a"}, {0}, {}, 0), KavriRulesError);
}

TEST(TokenTimingSegmenterTest, RefusesShiftsPastTheRangeAndLinesTooLongForThePhone) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // A start of 1 ms plus the maximum offset overflows on the start itself.
    EXPECT_THROW(Tokens{}.add("\u2581a", 1, 0).segments(max), KavriRulesError);
    EXPECT_THROW(Tokens{}.add("\u2581a", 0, 0).segments(max),
                 KavriRulesError);  // its end would be start + 1
    // With offset max − 1 and a 1 ms token, the start is max − 1 and the end is exactly max, the
    // latest segment that still fits.
    EXPECT_EQ(Tokens{}.add("\u2581a", 0, 0.001).segments(max - 1),
              (Segments{{max - 1, max, "a", {max - 1}}}));

    // A line of exactly longestTextBytes bytes is kept unchanged, and one byte more throws.
    const std::string longest(TokenTimingSegmenter::longestTextBytes, 'x');
    EXPECT_EQ(Tokens{}.add(longest, 0, 1).segments()[0].text, longest);
    EXPECT_THROW(Tokens{}.add(longest + "x", 0, 1).segments(), KavriRulesError);
}

}  // namespace
}  // namespace kavri::tokentimingsegmentertest
