#pragma once
// Turns the sub-word tokens of a transcription model, each with a start and a duration in
// seconds relative to the window of audio it heard, into timed transcript segments on the
// recording's time line. A pure function, safe on any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rules/transcript/TimedTextSegment.hpp"

namespace kavri {

struct TokenTimingSegmenter {
    // The most UTF-8 bytes one transcript line may carry to the phone.
    static constexpr std::size_t longestTextBytes = 4096;

    // Joins tokens into words ("▁" or a space at a token's front opens a word, "<0xHH>" tokens
    // carry one raw byte), breaks the words into lines (TranscriptLines::lines) and gives one
    // segment per line holding something spoken, shifted by offsetMilliseconds, in time order.
    // Throws KavriRulesError::invalidValue, with nothing returned, when the three lists differ
    // in length; a start or duration is negative, infinite or not a number; a token starts more
    // than 0.1 ms before the previous one ends; a time or its shift leaves the 64-bit range of
    // milliseconds; or a line's text is longer than longestTextBytes.
    static std::vector<TimedTextSegment> segments(const std::vector<std::string>& tokens,
                                                  const std::vector<double>& starts,
                                                  const std::vector<double>& durations,
                                                  std::int64_t offsetMilliseconds);
};

}  // namespace kavri
