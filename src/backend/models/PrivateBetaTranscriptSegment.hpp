#pragma once
// One checked transcript line as the phone receives it: times, text and word start times.
// Nothing an engine or a cloud model returns reaches a sealed result without passing here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/Json.hpp"

namespace kavri {

struct TimedTextSegment;

class PrivateBetaTranscriptSegment {
  public:
    // The most UTF-8 bytes of a line's text.
    static constexpr std::size_t maximumTextBytes = 4096;

    // Checks, in this order, and stores the values unchanged (nothing is trimmed or repaired):
    // 0 ≤ start < end, a non-empty text (else PrivateBetaOperationError::invalidValue); a
    // well-formed UTF-8 text without white space or line breaks at either end, of at most
    // maximumTextBytes (else invalidValue); word starts empty, or one per word of the text
    // (TranscriptLines::wordsOf), none before the start or the previous word start, the last
    // not after the end (else KavriRulesError::refused).
    PrivateBetaTranscriptSegment(std::int64_t startMilliseconds, std::int64_t endMilliseconds,
                                 std::string text,
                                 std::vector<std::int64_t> wordStartsMilliseconds);
    // The same checks over a segment of the shared rules.
    explicit PrivateBetaTranscriptSegment(const TimedTextSegment& segment);

    std::int64_t startMilliseconds() const { return startMilliseconds_; }
    std::int64_t endMilliseconds() const { return endMilliseconds_; }
    const std::string& text() const { return text_; }
    const std::vector<std::int64_t>& wordStartsMilliseconds() const {
        return wordStartsMilliseconds_;
    }

    // {"startMilliseconds", "endMilliseconds", "text", "wordStartsMilliseconds"}: the word
    // starts are an empty list when there are none.
    Json json() const;

    bool operator==(const PrivateBetaTranscriptSegment&) const = default;

  private:
    std::int64_t startMilliseconds_;
    std::int64_t endMilliseconds_;
    std::string text_;
    std::vector<std::int64_t> wordStartsMilliseconds_;
};

}  // namespace kavri
