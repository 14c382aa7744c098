#include "rules/transcript/TranscriptLines.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"
#include "rules/transcript/TimedTextSegment.hpp"

namespace kavri {

namespace {

// Engine times may lie anywhere in the 64-bit range; differences of them are taken in 128 bits
// so that no pause or span overflows.
__extension__ using Wide = __int128;

bool spansMoreThan(std::int64_t later, std::int64_t earlier, std::int64_t limit) {
    return static_cast<Wide>(later) - static_cast<Wide>(earlier) > limit;
}

// Scalars skipped when looking for where a sentence ends or goes on: white space, brackets,
// initial and final punctuation, and quotation marks.
bool isSkippedAroundSentence(char32_t c) {
    return unicode::isWhiteSpace(c) || unicode::isBracketOrQuotePunctuation(c) ||
           unicode::isQuotationMark(c);
}

// The sentence terminal the text ends with, looking past trailing skipped scalars; none when
// the last other scalar is not a sentence terminal or there is none.
std::optional<char32_t> sentenceEnd(std::string_view text) {
    std::optional<char32_t> last;
    std::size_t index = 0;
    while (index < text.size()) {
        const char32_t c = utf8::decodeReplacing(text, index);
        if (!isSkippedAroundSentence(c)) last = c;
    }
    if (last && unicode::isSentenceTerminal(*last)) return last;
    return std::nullopt;
}

// True when the text's first scalar past leading skipped ones is lower case or numeric, as in
// an abbreviation or a decimal number that a full stop did not end.
bool continuesAfterAFullStop(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        const char32_t c = utf8::decodeReplacing(text, index);
        if (isSkippedAroundSentence(c)) continue;
        return unicode::isLowercase(c) || unicode::hasNumericType(c);
    }
    return false;
}

bool isFullStop(char32_t c) {
    return std::find(TranscriptLines::fullStops.begin(), TranscriptLines::fullStops.end(), c) !=
           TranscriptLines::fullStops.end();
}

// Breaks words into lines one word at a time. The current line lives in buffer from head on;
// a cut moves its front into a finished line and advances head, so no word is moved twice.
// The pauses between consecutive spoken words of the current line are kept as a queue whose
// front is always the longest (earliest on ties), so finding the longest pause costs nothing
// however long the line grows.
class LineBreaker {
  public:
    void take(const TranscriptLines::Word& word) {
        const bool spoken = word.isSpoken();
        const auto end = sentenceEnd(word.text);
        if (!spoken && end && (sentenceEnd_ || !hasSpoken_))
            return;  // a bare mark with nothing to end
        if (spoken && sentenceEnd_ &&
            !(isFullStop(*sentenceEnd_) && continuesAfterAFullStop(word.text))) {
            closeLine();
        }
        if (spoken && hasSpoken_ &&
            spansMoreThan(word.end, buffer_[firstSpoken_].start,
                          TranscriptLines::longestLineMilliseconds)) {
            cutAtLongestPause(word);
        }
        append(word, spoken);
        if (hasSpoken_ && end) sentenceEnd_ = end;
    }

    std::vector<std::vector<TranscriptLines::Word>> finish() && {
        closeLine();
        return std::move(finished_);
    }

  private:
    struct Pause {
        Wide length;
        std::size_t before;  // buffer position of the spoken word after the pause
    };

    void append(const TranscriptLines::Word& word, bool spoken) {
        const std::size_t at = buffer_.size();
        if (spoken) {
            if (hasSpoken_)
                pushPause({static_cast<Wide>(word.start) - buffer_[lastSpoken_].end, at});
            if (!hasSpoken_) firstSpoken_ = at;
            lastSpoken_ = at;
            hasSpoken_ = true;
        }
        buffer_.push_back(word);
    }

    void pushPause(Pause pause) {
        while (!pauses_.empty() && pauses_.back().length < pause.length) pauses_.pop_back();
        pauses_.push_back(pause);
    }

    // Ties go to the cut before the new word, then to the earliest pause.
    void cutAtLongestPause(const TranscriptLines::Word& next) {
        const Wide beforeNext = static_cast<Wide>(next.start) - buffer_[lastSpoken_].end;
        if (pauses_.empty() || !(pauses_.front().length > beforeNext)) {
            closeLine();
            return;
        }
        const std::size_t cut = pauses_.front().before;
        moveToFinished(cut);
        firstSpoken_ = cut;
        while (!pauses_.empty() && pauses_.front().before <= cut) pauses_.pop_front();
        sentenceEnd_.reset();
    }

    void closeLine() {
        moveToFinished(buffer_.size());
        buffer_.clear();
        head_ = 0;
        pauses_.clear();
        hasSpoken_ = false;
        sentenceEnd_.reset();
    }

    void moveToFinished(std::size_t end) {
        if (end <= head_) return;
        finished_.emplace_back(
            std::make_move_iterator(buffer_.begin() + static_cast<std::ptrdiff_t>(head_)),
            std::make_move_iterator(buffer_.begin() + static_cast<std::ptrdiff_t>(end)));
        head_ = end;
    }

    std::vector<std::vector<TranscriptLines::Word>> finished_;
    std::vector<TranscriptLines::Word> buffer_;
    std::size_t head_ = 0;
    bool hasSpoken_ = false;
    std::size_t firstSpoken_ = 0, lastSpoken_ = 0;
    std::deque<Pause> pauses_;
    std::optional<char32_t> sentenceEnd_;
};

}  // namespace

bool TranscriptLines::Word::isSpoken() const {
    return unicode::containsLetterMarkOrNumber(text);
}

std::vector<std::string> TranscriptLines::wordsOf(std::string_view text) {
    std::vector<std::string> words;
    std::size_t index = 0;
    while (index < text.size()) {
        const std::size_t space = std::min(text.find(' ', index), text.size());
        if (space > index) words.emplace_back(text.substr(index, space - index));
        index = space + 1;
    }
    return words;
}

std::size_t TranscriptLines::wordCount(std::string_view text) {
    std::size_t count = 0;
    bool inWord = false;
    for (const char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

std::vector<std::vector<TranscriptLines::Word>> TranscriptLines::lines(
    const std::vector<Word>& words) {
    LineBreaker breaker;
    for (const auto& word : words) breaker.take(word);
    return std::move(breaker).finish();
}

std::vector<TimedTextSegment> TranscriptLines::joinedAcrossPieces(
    const std::vector<TimedTextSegment>& segments) {
    std::vector<TimedTextSegment> kept;
    // The sentence end of the last kept text. A join appends a blank and the new text, so the
    // joined text ends a sentence exactly when the new text does (the blank and any skipped
    // scalars lead back into a text that had no sentence end).
    std::optional<char32_t> keptEnd;
    for (const auto& segment : segments) {
        if (kept.empty() || keptEnd ||
            spansMoreThan(segment.endMilliseconds, kept.back().startMilliseconds,
                          longestLineMilliseconds)) {
            kept.push_back(segment);
        } else {
            TimedTextSegment& joined = kept.back();
            joined.endMilliseconds = segment.endMilliseconds;
            joined.text += ' ';
            joined.text += segment.text;
            if (joined.wordStartsMilliseconds.empty() || segment.wordStartsMilliseconds.empty()) {
                joined.wordStartsMilliseconds.clear();
            } else {
                joined.wordStartsMilliseconds.insert(joined.wordStartsMilliseconds.end(),
                                                     segment.wordStartsMilliseconds.begin(),
                                                     segment.wordStartsMilliseconds.end());
            }
        }
        keptEnd = sentenceEnd(segment.text);
    }
    return kept;
}

}  // namespace kavri
