/*
 * These tests check TranscriptLines against expected word lists. They cover four behaviours:
 * splitting text into words, telling spoken words from bare marks, breaking timed words into
 * lines, and joining timed segments that a sentence runs across. Lines break at sentence ends, and
 * also at the longest pause once a line passes 30 seconds. Helpers give words fixed timings and
 * reduce the resulting lines to their texts, so each case compares plain nested string lists with
 * EXPECT_EQ.
 */
#include "rules/transcript/TranscriptLines.hpp"

#include <gtest/gtest.h>

#include "rules/transcript/TimedTextSegment.hpp"

namespace kavri {
namespace {

using Word = TranscriptLines::Word;
using Lines = std::vector<std::vector<std::string>>;

// The texts of the lines, so that expectations read as the transcript does.
Lines textsOf(const std::vector<std::vector<Word>>& lines) {
    Lines texts;
    for (const auto& line : lines) {
        // The inner vector is added before its words, so a line without words would still show as
        // an empty list.
        texts.emplace_back();
        for (const auto& word : line) texts.back().push_back(word.text);
    }
    return texts;
}

// letter followed by number, as a word's text. Appended rather than written "w" + text: GCC 12's
// -O3 sees an impossible overflow in that concatenation (a false -Wstringop-overflow).
std::string numberedWord(char letter, int number) {
    std::string text(1, letter);
    text += std::to_string(number);
    return text;
}

// Words 400 ms long with 100 ms pauses, so no line comes near 30 seconds.
std::vector<Word> spokenInTurn(const std::vector<std::string>& texts) {
    std::vector<Word> words;
    std::int64_t at = 0;
    for (const auto& text : texts) {
        words.push_back({text, at, at + 400});
        // Each word starts 500 ms after the last. {"Say", "Hello.", "Next"} gets 0–400, 500–900
        // and 1000–1400.
        at += 500;
    }
    return words;
}

TEST(TranscriptLinesTest, WordsAreSplitAtSpacesOnly) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    // Only U+0020 separates words: a tab, a line feed or a no-break space stays inside its word.
    // Empty or all-space text gives no words.
    const Case cases[] = {
        {"  two  words ", {"two", "words"}},
        {"tab\tjoined", {"tab\tjoined"}},
        {"line\nbreak", {"line\nbreak"}},
        {"", {}},
        {"   ", {}},
        {"no\u00A0break space", {"no\u00A0break", "space"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranscriptLines::wordsOf(c.text), c.words) << c.text;
        // Both functions are checked against the same list, so wordCount must always equal the
        // size of wordsOf's result.
        EXPECT_EQ(TranscriptLines::wordCount(c.text), c.words.size()) << c.text;
    }
}

TEST(TranscriptLinesTest, SpokenWordsHoldALetterMarkOrNumber) {
    struct Case {
        std::string text;
        bool spoken;
    };
    // A lone combining accent counts as spoken, like a letter or digit. Punctuation, dashes,
    // symbols and blank text do not.
    const Case cases[] = {{" Hello,", true}, {"42", true}, {"\u0301", true}, {"...", false},
                          {"\u2014", false}, {"", false},  {" ", false},     {"$%", false}};
    // Both times are zero: only the text decides whether a word is spoken.
    for (const auto& c : cases) EXPECT_EQ((Word{c.text, 0, 0}.isSpoken()), c.spoken) << c.text;
}

// Whether a word ends a sentence shows in whether an upper-case word after it opens a new line.
TEST(TranscriptLinesTest, SentenceEndsLookPastClosingPunctuation) {
    struct Case {
        std::string text;
        bool endsSentence;
    };
    const Case cases[] = {
        {"Hello.", true},
        {"Wow!)\u201D", true},  // past a closing bracket and a closing quotation mark
        {"\u00ABFin.\u00BB", true},
        {"done\u3002", true},
        {"Really? ", true},
        {"3.5", false},
        {"etc.,", false},  // a comma is not skipped
        {"word", false},
        {"\u2014", false},
    };
    for (const auto& c : cases) {
        // "Next" opens with a capital, so a sentence end gives two lines. For "Hello." the result
        // is {"Say", "Hello."} and {"Next"}.
        const auto lines = TranscriptLines::lines(spokenInTurn({"Say", c.text, "Next"}));
        EXPECT_EQ(lines.size(), c.endsSentence ? 2u : 1u) << c.text;
    }
}

TEST(TranscriptLinesTest, BreaksAtSentenceEndsButNotInsideAbbreviationsOrNumbers) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        Lines lines;
    };
    // A bare mark is dropped when it would open a line or follow a sentence end. Otherwise it
    // stays and ends the open sentence.
    const Case cases[] = {
        {"abbreviation before a digit",
         {"It", "costs", "approx.", "3", "euros"},
         {{"It", "costs", "approx.", "3", "euros"}}},
        {"abbreviation before a capital",
         {"It", "costs", "approx.", "Three"},
         {{"It", "costs", "approx."}, {"Three"}}},
        {"the full stop stays the sentence end",
         {"approx.", "3", "Euros"},
         {{"approx.", "3"}, {"Euros"}}},
        {"question before lower case", {"Why?", "because"}, {{"Why?"}, {"because"}}},
        {"exclamation before a digit", {"Go!", "3"}, {{"Go!"}, {"3"}}},
        {"other full stops continue too", {"ca\uFF0E", "fifty"}, {{"ca\uFF0E", "fifty"}}},
        {"bare mark after a sentence end is dropped",
         {"Hello.", ".", "Bye"},
         {{"Hello."}, {"Bye"}}},
        {"bare mark first is dropped", {".", "Hello"}, {{"Hello"}}},
        {"bare mark ends an open sentence", {"Hello", ".", "Bye"}, {{"Hello", "."}, {"Bye"}}},
        {"dash stays in the line", {"so", "\u2014", "then"}, {{"so", "\u2014", "then"}}},
        {"dash may open a line", {"\u2014", "then"}, {{"\u2014", "then"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textsOf(TranscriptLines::lines(spokenInTurn(c.words))), c.lines) << c.name;
    }
}

TEST(TranscriptLinesTest, LongLinesAreCutAtTheLongestPause) {
    struct Case {
        const char* name;
        std::vector<Word> words;
        Lines lines;
    };
    std::vector<Word> evenWords;  // 31 one-second words without pauses
    for (int i = 0; i < 31; ++i)
        evenWords.push_back({numberedWord('w', i), i * 1000, (i + 1) * 1000});
    // The 31 words fill 0–31000 with no pauses at all, so w30 ends past 30 s. With every pause
    // tied at zero, the cut falls right before w30, leaving 30 words and 1 word.
    Lines evenLines(1);
    for (int i = 0; i < 30; ++i) evenLines[0].push_back(numberedWord('w', i));
    evenLines.push_back({"w30"});

    // 500 ms words with 100 ms pauses, and one of 900 ms before "b0"; b18 passes 30 s.
    std::vector<Word> pausedWords;
    Lines pausedLines(2);
    std::int64_t at = 0;
    for (int i = 0; i < 30; ++i) {
        pausedWords.push_back({numberedWord('a', i), at, at + 500});
        pausedLines[0].push_back(pausedWords.back().text);
        at += 600;
    }
    // The first loop leaves at = 18000, with a29 ending at 17900. The extra 800 puts b0 at 18800,
    // making a 900 ms pause. b18 then runs 29600–30100, past 30 s from a0's start.
    at += 800;
    for (int i = 0; i < 30; ++i) {
        pausedWords.push_back({numberedWord('b', i), at, at + 500});
        pausedLines[1].push_back(pausedWords.back().text);
        at += 600;
    }

    // The limit is inclusive: a span from 0 to 30000 stays one line, and 0 to 30001 is cut. The
    // unspoken "-" word, starting at −5000, does not start the span.
    const Case cases[] = {
        {"ties go to the cut before the new word", evenWords, evenLines},
        {"the longest pause wins", pausedWords, pausedLines},
        {"ties between pauses go to the earliest",
         {{"a", 0, 100}, {"b", 1100, 1200}, {"c", 2200, 2300}, {"d", 2400, 30500}},
         {{"a"}, {"b", "c", "d"}}},
        {"marks between spoken words stay with the earlier line",
         {{"a", 0, 100}, {",", 100, 100}, {"b", 5000, 5100}, {"c", 5200, 31000}},
         {{"a", ","}, {"b", "c"}}},
        {"exactly 30 s stays one line", {{"a", 0, 100}, {"b", 29000, 30000}}, {{"a", "b"}}},
        {"one millisecond more is cut", {{"a", 0, 100}, {"b", 29000, 30001}}, {{"a"}, {"b"}}},
        {"the span counts from the first spoken word",
         {{"-", -5000, 0}, {"a", 0, 100}, {"b", 29000, 30000}},
         {{"-", "a", "b"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(textsOf(TranscriptLines::lines(c.words)), c.lines) << c.name;
}

TEST(TranscriptLinesTest, PausesBeforeACutNoLongerCount) {
    // The cut before d takes the longest pause (c to d) with it; at f the longest pause left
    // is the one before e.
    const std::vector<Word> words = {{"a", 0, 100},       {"b", 3000, 3100},   {"c", 5000, 5100},
                                     {"d", 20000, 20100}, {"e", 21000, 31000}, {"f", 31000, 52000}};
    // The pauses are a→b 2900, b→c 1900, c→d 14900 and d→e 900 ms. e's end at 31000 forces the
    // first cut, before d. The line from d reaches 52000 at f, which is 32 s. Of its remaining
    // pauses, d→e at 900 ms is longer than e→f at 0, so the second cut comes before e.
    EXPECT_EQ(textsOf(TranscriptLines::lines(words)), (Lines{{"a", "b", "c"}, {"d"}, {"e", "f"}}));
}

TEST(TranscriptLinesTest, ExtremeTimesDoNotOverflow) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max(),
                   min = std::numeric_limits<std::int64_t>::min();
    const std::vector<Word> words = {{"a", min, min}, {"b", max, max}, {"c", min, max}};
    // The span from a to b is max − min, which does not fit in int64. The expected cut before b
    // shows the span still counts as too long, and c stays with b.
    EXPECT_EQ(textsOf(TranscriptLines::lines(words)), (Lines{{"a"}, {"b", "c"}}));
}

TEST(TranscriptLinesTest, JoinsSegmentsCutInTheMiddleOfASentence) {
    using Segments = std::vector<TimedTextSegment>;
    struct Case {
        const char* name;
        Segments segments;
        Segments joined;
    };
    // A segment that does not end a sentence is merged with the next one while the joined span
    // stays within 30 s. Their word starts are concatenated, as 0, 500, 1000 plus 2000, 2500. When
    // either side has none, the joined segment has none.
    const Case cases[] = {
        {"a sentence cut by a border",
         {{0, 2000, "We went to", {0, 500, 1000}},
          {2000, 4000, "the market.", {2000, 2500}},
          {4000, 5000, "Then", {4000}}},
         {{0, 4000, "We went to the market.", {0, 500, 1000, 2000, 2500}},
          {4000, 5000, "Then", {4000}}}},
        {"word starts missing on one side",
         {{0, 1000, "We went", {0, 500}}, {1000, 2000, "home.", {}}},
         {{0, 2000, "We went home.", {}}}},
        {"a join of exactly 30 s",
         {{0, 1000, "a", {}}, {29000, 30000, "b", {}}},
         {{0, 30000, "a b", {}}}},
        {"30,001 ms is too long",
         {{0, 1000, "a", {}}, {29000, 30001, "b", {}}},
         {{0, 1000, "a", {}}, {29000, 30001, "b", {}}}},
        {"a join takes further pieces",
         {{0, 1000, "one", {}},
          {1000, 2000, "two", {}},
          {2000, 3000, "three.", {}},
          {3000, 4000, "Four", {}}},
         {{0, 3000, "one two three.", {}}, {3000, 4000, "Four", {}}}},
        {"a closing mark alone keeps the sentence open",
         {{0, 1000, "and", {}}, {1000, 2000, ")", {}}, {2000, 3000, "so.", {}}},
         {{0, 3000, "and ) so.", {}}}},
        {"a question ends the join",
         {{0, 1000, "Why?", {}}, {1000, 2000, "because", {}}},
         {{0, 1000, "Why?", {}}, {1000, 2000, "because", {}}}},
        {"nothing to join", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TranscriptLines::joinedAcrossPieces(c.segments), c.joined) << c.name;
}

}  // namespace
}  // namespace kavri
