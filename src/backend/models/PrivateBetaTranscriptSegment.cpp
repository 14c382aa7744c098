/*
 * Checks a transcript line once, in its constructor, so every instance already meets the rules,
 * and writes it as JSON for the phone. Time and text problems throw
 * PrivateBetaOperationError::invalidValue. Word-start problems throw KavriRulesError::refused. The
 * second constructor forwards a shared-rules segment through the same checks.
 */
#include "backend/models/PrivateBetaTranscriptSegment.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/transcript/TimedTextSegment.hpp"
#include "rules/transcript/TokenTimingSegmenter.hpp"

namespace kavri {

// Ties this limit to the segmenter's longest line, so the two cannot drift apart.
static_assert(PrivateBetaTranscriptSegment::maximumTextBytes ==
                  TokenTimingSegmenter::longestTextBytes,
              "token timing must never make a line the phone refuses");

namespace {

void checkTimesAndText(std::int64_t start, std::int64_t end, const std::string& text) {
    // For example, start 5 and end 5 is refused because the span would be empty.
    if (start < 0 || start >= end || text.empty()) throw PrivateBetaOperationError::invalidValue();
    // An ill-formed text could not be written as JSON for the phone.
    if (!utf8::isValid(text)) throw PrivateBetaOperationError::invalidValue();
    // trimmedSpace returns a shorter text when there is white space at either end; the tests show
    // this includes a no-break space and a paragraph separator.
    if (unicode::trimmedSpace(text).size() != text.size())
        throw PrivateBetaOperationError::invalidValue();
    // The limit counts bytes, not characters: 4,095 'a' plus 'é' (2 bytes) makes 4,097 bytes and
    // is refused.
    if (text.size() > PrivateBetaTranscriptSegment::maximumTextBytes)
        throw PrivateBetaOperationError::invalidValue();
}

void checkWordStarts(std::int64_t start, std::int64_t end, const std::string& text,
                     const std::vector<std::int64_t>& wordStarts) {
    // Word starts are optional: an empty list passes without counting any words.
    if (wordStarts.empty()) return;
    const auto refuse = [] {
        throw KavriRulesError::refused(
            "a line's word starts are not one per word, in order, within the line");
    };
    // The count must equal TranscriptLines::wordCount, so "a b c" needs exactly three starts.
    if (wordStarts.size() != TranscriptLines::wordCount(text)) refuse();
    // previous begins at the line's start, so the first word cannot precede the line; equal
    // neighbours pass because only a decrease is refused.
    std::int64_t previous = start;
    for (const std::int64_t wordStart : wordStarts) {
        if (wordStart < previous) refuse();
        previous = wordStart;
    }
    // Because the starts never decrease, checking the last one bounds them all, and it may sit
    // exactly on the end.
    if (wordStarts.back() > end) refuse();
}

}  // namespace

PrivateBetaTranscriptSegment::PrivateBetaTranscriptSegment(
    std::int64_t startMilliseconds, std::int64_t endMilliseconds, std::string text,
    std::vector<std::int64_t> wordStartsMilliseconds)
    : startMilliseconds_(startMilliseconds),
      endMilliseconds_(endMilliseconds),
      text_(std::move(text)),
      wordStartsMilliseconds_(std::move(wordStartsMilliseconds)) {
    // Times and text are checked first, so an untrimmed text with bad word starts yields
    // invalidValue rather than refused.
    checkTimesAndText(startMilliseconds_, endMilliseconds_, text_);
    checkWordStarts(startMilliseconds_, endMilliseconds_, text_, wordStartsMilliseconds_);
}

PrivateBetaTranscriptSegment::PrivateBetaTranscriptSegment(const TimedTextSegment& segment)
    : PrivateBetaTranscriptSegment(segment.startMilliseconds, segment.endMilliseconds, segment.text,
                                   segment.wordStartsMilliseconds) {}

Json PrivateBetaTranscriptSegment::json() const {
    Json object = Json::object();
    object["startMilliseconds"] = startMilliseconds_;
    object["endMilliseconds"] = endMilliseconds_;
    object["text"] = text_;
    // Always written, as an empty array when there are no word starts.
    object["wordStartsMilliseconds"] = wordStartsMilliseconds_;
    return object;
}

}  // namespace kavri
