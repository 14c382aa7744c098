#pragma once
// The rules by which timed words become transcript lines, shared with the phone app: how a text
// is counted in words, which words are spoken, where a line breaks (at sentence ends, and so that
// no line grows past 30 seconds, cutting at the longest pause) and how segments cut by a window
// border in the middle of a sentence are joined again. Pure functions, safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {

struct TimedTextSegment;

struct TranscriptLines {
    // The longest span of a line, and of a join across pieces, in milliseconds.
    static constexpr std::int64_t longestLineMilliseconds = 30000;
    // FULL STOP, ONE DOT LEADER, SMALL FULL STOP and FULLWIDTH FULL STOP.
    static constexpr std::array<char32_t, 4> fullStops = {U'\u002E', U'\u2024', U'\uFE52',
                                                          U'\uFF0E'};

    // One timed word as an engine wrote it (it may carry spaces and punctuation); times in ms.
    struct Word {
        std::string text;
        std::int64_t start = 0;
        std::int64_t end = 0;

        // True when the text holds a letter, mark or number (general categories L, M, N).
        bool isSpoken() const;
        bool operator==(const Word&) const = default;
    };

    // The text split at every U+0020 SPACE, empty pieces dropped; tabs and line breaks stay
    // inside a word.
    static std::vector<std::string> wordsOf(std::string_view text);
    // The number of words wordsOf finds, without building them.
    static std::size_t wordCount(std::string_view text);

    // The words broken into lines, in order: every word but dropped bare marks (a lone full stop
    // after a sentence end, or before anything spoken) lands in exactly one line.
    static std::vector<std::vector<Word>> lines(const std::vector<Word>& words);

    // The segments with those joined that a border cut in the middle of a sentence: a segment is
    // joined onto the previous kept one while that one's text has no sentence end and the join
    // spans at most longestLineMilliseconds.
    static std::vector<TimedTextSegment> joinedAcrossPieces(
        const std::vector<TimedTextSegment>& segments);
};

}  // namespace kavri
