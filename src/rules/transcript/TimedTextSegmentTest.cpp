/*
 * Tests that the plain constructor keeps even odd values unchanged and that equality compares word
 * starts. It then drives fromWords through a table of cases: clamping into the segment, starts
 * that never go back, timed words that add no words or several, count mismatches in both
 * directions, an end before the start, and empty input.
 */
#include "rules/transcript/TimedTextSegment.hpp"

#include <gtest/gtest.h>

namespace kavri {
namespace {

TEST(TimedTextSegmentTest, StoresValuesUncheckedAndComparesWordStarts) {
    const TimedTextSegment plain(9, 3, " odd ", {});
    EXPECT_EQ(plain.startMilliseconds, 9);
    EXPECT_EQ(plain.text, " odd ");
    EXPECT_TRUE(plain.wordStartsMilliseconds.empty());
    EXPECT_NE(TimedTextSegment(0, 9, "a", {1}), TimedTextSegment(0, 9, "a", {2}));
}

TEST(TimedTextSegmentTest, TakesWordStartsFromTimedWords) {
    using Words = std::vector<TranscriptLines::Word>;
    // Each case gives the segment bounds, its text, the timed words and the word starts expected;
    // an empty list of starts means the word times were dropped.
    struct Case {
        const char* name;
        std::int64_t start, end;
        std::string text;
        Words words;
        std::vector<std::int64_t> starts;
    };
    // In the mark case, " , " counts as one word of text because words split only at spaces, so
    // the comma gets its own start of 150.
    const Case cases[] = {
        {"one timed word of two words",
         1000,
         2000,
         "New York",
         {{" New York", 1200, 1800}},
         {1200, 1200}},
        {"a start before the segment",
         1000,
         2000,
         "a b",
         {{"a", 900, 1000}, {"b", 1500, 1600}},
         {1000, 1500}},
        {"a start after the segment",
         1000,
         2000,
         "a b",
         {{"a", 1000, 1100}, {"b", 2500, 2600}},
         {1000, 2000}},
        {"starts never go back",
         0,
         2000,
         "a b c",
         {{"a", 800, 900}, {"b", 500, 600}, {"c", 900, 950}},
         {800, 800, 900}},
        {"blanks without words add none",
         0,
         2000,
         "a b",
         {{"a", 0, 100}, {"  ", 150, 160}, {"b", 200, 300}},
         {0, 200}},
        {"a bare mark is a word of text",
         0,
         2000,
         "a , b",
         {{"a", 0, 100}, {" , ", 150, 160}, {"b", 200, 300}},
         {0, 150, 200}},
        {"fewer text words than timed ones", 0, 2000, "a", {{"a", 0, 100}, {"b", 200, 300}}, {}},
        {"more text words than timed ones", 0, 2000, "a b c", {{"a", 0, 100}, {"b", 200, 300}}, {}},
        {"an end before the start pins every word to the end",
         500,
         100,
         "a",
         {{"a", 300, 400}},
         {100}},
        {"no words at all", 0, 100, "", {}, {}},
    };
    // Besides the word starts, every case checks that fromWords leaves the text and both bounds
    // exactly as given.
    for (const auto& c : cases) {
        const auto segment = TimedTextSegment::fromWords(c.start, c.end, c.text, c.words);
        EXPECT_EQ(segment.wordStartsMilliseconds, c.starts) << c.name;
        EXPECT_EQ(segment.text, c.text);
        EXPECT_EQ(segment.startMilliseconds, c.start);
        EXPECT_EQ(segment.endMilliseconds, c.end);
    }
}

}  // namespace
}  // namespace kavri
