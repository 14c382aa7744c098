/*
 * Builds timed transcript segments, either from values stored exactly as given or from timed
 * words. In the second case the timed words' starts are spread over the segment's text, one start
 * per word of that text.
 */
#include "rules/transcript/TimedTextSegment.hpp"

#include <algorithm>
#include <utility>

namespace kavri {

TimedTextSegment::TimedTextSegment(std::int64_t startMilliseconds, std::int64_t endMilliseconds,
                                   std::string text,
                                   std::vector<std::int64_t> wordStartsMilliseconds)
    : startMilliseconds(startMilliseconds),
      endMilliseconds(endMilliseconds),
      text(std::move(text)),
      wordStartsMilliseconds(std::move(wordStartsMilliseconds)) {}

TimedTextSegment TimedTextSegment::fromWords(std::int64_t startMilliseconds,
                                             std::int64_t endMilliseconds, std::string text,
                                             const std::vector<TranscriptLines::Word>& words) {
    // The target is the word count of the segment text; each timed word adds as many copies of its
    // start as its own text has words, so a blank timed word adds none.
    const std::size_t wanted = TranscriptLines::wordCount(text);
    std::vector<std::int64_t> starts;
    starts.reserve(wanted);
    for (const auto& word : words) {
        // Raised first, then lowered: a segment whose end lies before its start pins every
        // word to the end.
        const std::int64_t clamped =
            std::min(std::max(word.start, startMilliseconds), endMilliseconds);
        // Starts never go back: timed words at 800, 500 and 900 ms give starts 800, 800 and 900.
        const std::int64_t start = starts.empty() ? clamped : std::max(clamped, starts.back());
        const std::size_t count = TranscriptLines::wordCount(word.text);
        // More starts than words can never match; stop before building them.
        if (count > wanted - starts.size()) {
            starts.clear();
            break;
        }
        starts.insert(starts.end(), count, start);
    }
    // Too few starts means the timed words do not match the text either, so no word starts are
    // kept.
    if (starts.size() != wanted) starts.clear();
    return TimedTextSegment(startMilliseconds, endMilliseconds, std::move(text), std::move(starts));
}

}  // namespace kavri
