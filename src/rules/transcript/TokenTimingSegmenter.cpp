/*
 * Converts model tokens, each with a start and duration in seconds, into timed transcript
 * segments. The timing is validated first. Tokens are then merged into words timed in
 * milliseconds, and TranscriptLines breaks those words into lines. Each line that holds something
 * spoken becomes one segment, shifted onto the recording's time line. Every millisecond conversion
 * and shift is range-checked and throws instead of wrapping.
 */
#include "rules/transcript/TokenTimingSegmenter.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/transcript/TranscriptLines.hpp"

namespace kavri {

namespace {

// U+2581 LOWER ONE EIGHTH BLOCK, which opens a word at a token's front and becomes a space inside
// a token.
constexpr std::string_view wordMarker = "\u2581";

void checkTiming(const std::vector<std::string>& tokens, const std::vector<double>& starts,
                 const std::vector<double>& durations) {
    if (starts.size() != tokens.size() || durations.size() != tokens.size())
        throw KavriRulesError::invalidValue();
    // Starting at zero means the first token only has to be non-negative; each later token is
    // compared with the end of the token just before it, not with the latest end so far.
    double previousEnd = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const double start = starts[i], duration = durations[i];
        if (!std::isfinite(start) || !std::isfinite(duration) || start < 0 || duration < 0) {
            throw KavriRulesError::invalidValue();
        }
        // Tokens may overlap the previous one by at most 0.1 ms.
        if (!(start + 0.0001 >= previousEnd)) throw KavriRulesError::invalidValue();
        previousEnd = start + duration;
    }
}

// Seconds to whole milliseconds, halves away from zero; refused when the result leaves the
// signed 64-bit range (which also refuses a start plus duration that overflowed to infinity).
std::int64_t milliseconds(double seconds) {
    // Example: 0.0025 s gives 2.5 and rounds to 3 ms, while 0.0024 s gives 2.4 and rounds to 2 ms.
    const double rounded = std::round(seconds * 1000.0);
    // The bounds are −2^63 and 2^63, both exact doubles; 2^63 itself does not fit and is excluded,
    // and the negated comparison also refuses NaN.
    if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) {
        throw KavriRulesError::invalidValue();
    }
    return static_cast<std::int64_t>(rounded);
}

std::int64_t shifted(std::int64_t value, std::int64_t offset) {
    std::int64_t sum;
    // The builtin reports signed overflow instead of wrapping, so an offset near the int64 limits
    // throws rather than giving a wrapped time.
    if (__builtin_add_overflow(value, offset, &sum)) throw KavriRulesError::invalidValue();
    return sum;
}

bool hasWordMarker(std::string_view token) {
    return token.starts_with(wordMarker) || token.starts_with(' ');
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
    if (c <= '9') return c - '0';
    // Setting bit 0x20 lowers an ASCII letter, so 'A' and 'a' both map to 10; this is only reached
    // for characters that isHexDigit accepted.
    return (c | 0x20) - 'a' + 10;
}

// The one byte of a "<0xHH>" token; none for any other token, including that shape with a
// middle that is not two hexadecimal digits.
std::optional<char> byteOfToken(std::string_view token) {
    if (token.size() != 6 || !token.starts_with("<0x") || token.back() != '>') return std::nullopt;
    if (!isHexDigit(token[3]) || !isHexDigit(token[4])) return std::nullopt;
    return static_cast<char>(hexValue(token[3]) * 16 + hexValue(token[4]));
}

void appendTokenText(std::string& bytes, std::string_view token) {
    std::size_t index = 0;
    while (index < token.size()) {
        const std::size_t marker = std::min(token.find(wordMarker, index), token.size());
        bytes.append(token.substr(index, marker - index));
        if (marker == token.size()) break;
        bytes += ' ';
        index = marker + wordMarker.size();
    }
}

std::vector<TranscriptLines::Word> wordsOfTokens(const std::vector<std::string>& tokens,
                                                 const std::vector<double>& starts,
                                                 const std::vector<double>& durations) {
    std::vector<TranscriptLines::Word> words;
    std::string bytes;
    std::int64_t wordStart = 0, wordEnd = 0;
    const auto finishWord = [&] {
        words.push_back({utf8::repaired(bytes), wordStart, wordEnd});
        bytes.clear();
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::int64_t s = milliseconds(starts[i]);
        const std::int64_t e = milliseconds(starts[i] + durations[i]);
        const std::string& token = tokens[i];
        // A word opens at a marked token or when no bytes are pending, so the first token opens a
        // word without a marker; a marked token first finishes the word before it.
        if (hasWordMarker(token) || bytes.empty()) {
            if (!bytes.empty()) finishWord();
            wordStart = s;
            wordEnd = e;
        }
        if (const auto byte = byteOfToken(token)) {
            bytes += *byte;
        } else {
            appendTokenText(bytes, token);
        }
        // A word ends at the latest end among its tokens: "▁Hel" from 0 to 200 ms and "lo" ending
        // at 300 ms give a word ending at 300 ms.
        wordEnd = std::max(wordEnd, e);
    }
    if (!bytes.empty()) finishWord();
    return words;
}

std::optional<TimedTextSegment> segmentOfLine(const std::vector<TranscriptLines::Word>& line,
                                              std::int64_t offset) {
    std::string joined;
    for (const auto& word : line) joined += word.text;
    // Words keep the spaces their markers became, so the joined text is trimmed; a line with no
    // letter, mark or number gives no segment and skips the length check.
    const std::string_view text = unicode::trimmedSpace(joined);
    if (!unicode::containsLetterMarkOrNumber(text)) return std::nullopt;
    if (text.size() > TokenTimingSegmenter::longestTextBytes) throw KavriRulesError::invalidValue();

    std::vector<TranscriptLines::Word> shiftedWords;
    shiftedWords.reserve(line.size());
    // Seeding with the first word's shifted end lets the maximum only grow; the line is not empty
    // here because its text held something spoken.
    std::int64_t lastEnd = shifted(line.front().end, offset);
    for (const auto& word : line) {
        shiftedWords.push_back({word.text, shifted(word.start, offset), shifted(word.end, offset)});
        lastEnd = std::max(lastEnd, shiftedWords.back().end);
    }
    const std::int64_t start = shiftedWords.front().start;
    // A segment lasts at least 1 ms: two zero-length words at 2000 ms give an end of 2001. A start
    // at the int64 maximum makes this shift throw.
    const std::int64_t end = std::max(lastEnd, shifted(start, 1));
    return TimedTextSegment::fromWords(start, end, std::string(text), shiftedWords);
}

}  // namespace

std::vector<TimedTextSegment> TokenTimingSegmenter::segments(const std::vector<std::string>& tokens,
                                                             const std::vector<double>& starts,
                                                             const std::vector<double>& durations,
                                                             std::int64_t offsetMilliseconds) {
    // This check must run before wordsOfTokens, which indexes starts and durations by token
    // position and relies on the three lists having equal length.
    checkTiming(tokens, starts, durations);
    std::vector<TimedTextSegment> segments;
    for (const auto& line : TranscriptLines::lines(wordsOfTokens(tokens, starts, durations))) {
        if (auto segment = segmentOfLine(line, offsetMilliseconds))
            segments.push_back(std::move(*segment));
    }
    return segments;
}

}  // namespace kavri
