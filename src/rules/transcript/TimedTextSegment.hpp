#pragma once
// One timed piece of transcript text, as transcripts travel between the rules and the engines.

#include <cstdint>
#include <string>
#include <vector>

#include "rules/transcript/TranscriptLines.hpp"

namespace kavri {

struct TimedTextSegment {
    std::int64_t startMilliseconds = 0;
    std::int64_t endMilliseconds = 0;
    // The words of the segment, separated by single spaces.
    std::string text;
    // One start per word of text (TranscriptLines::wordsOf), in order; empty when word times
    // are missing.
    std::vector<std::int64_t> wordStartsMilliseconds;

    TimedTextSegment() = default;
    // Stores the four values unchanged, without checks.
    TimedTextSegment(std::int64_t startMilliseconds, std::int64_t endMilliseconds, std::string text,
                     std::vector<std::int64_t> wordStartsMilliseconds);
    // A segment whose word starts come from timed words: each word of each timed word's text
    // starts at that word's start, clamped into [start, end] and never before the previous word
    // start. When that gives a different number of starts than text has words, the word starts
    // are empty.
    static TimedTextSegment fromWords(std::int64_t startMilliseconds, std::int64_t endMilliseconds,
                                      std::string text,
                                      const std::vector<TranscriptLines::Word>& words);

    bool operator==(const TimedTextSegment&) const = default;
};

}  // namespace kavri
