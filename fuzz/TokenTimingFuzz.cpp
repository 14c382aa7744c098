// Token timing and transcript line breaking over arbitrary tokens, times and words: nothing may
// crash or leak, a refusal is only ever the rules' own error, and every segment token timing
// gives must pass the checks a transcript line meets before it reaches the phone.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "backend/models/PrivateBetaTranscriptSegment.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/transcript/TimedTextSegment.hpp"
#include "rules/transcript/TokenTimingSegmenter.hpp"
#include "rules/transcript/TranscriptLines.hpp"

namespace {

using namespace kavri;

// Prints which rule broke before aborting, so the crash report names it.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Texts that exercise markers, byte tokens, sentence ends, abbreviations and blanks.
const std::vector<std::string> vocabulary = {"\u2581Hello",
                                             "\u2581world.",
                                             "lo",
                                             "\u2581approx.",
                                             "\u25813",
                                             "\u2581Three",
                                             "?",
                                             ".",
                                             "\u2581.",
                                             " a",
                                             "<0xC3>",
                                             "<0xA9>",
                                             "<0x80>",
                                             "<0xZZ>",
                                             "<0x20>",
                                             "\u2581",
                                             "\u2581\u2581",
                                             "\u2581\u201CYes!\u201D",
                                             ")",
                                             "\u2581\u2014",
                                             "\t",
                                             "\u2581etc.,",
                                             "\u2581\u00BD",
                                             "\u3002",
                                             "\u2581\u0301",
                                             "\u2581\u00A0x\u00A0"};

// About half the tokens come from the vocabulary; the rest are random strings of up to 24 bytes.
std::string tokenText(FuzzedDataProvider& input) {
    if (input.ConsumeBool())
        return vocabulary[input.ConsumeIntegralInRange<std::size_t>(0, vocabulary.size() - 1)];
    return input.ConsumeRandomLengthString(24);
}

// Mostly well-ordered times with small steps, sometimes raw doubles.
double seconds(FuzzedDataProvider& input, double base) {
    // One draw in eight is an unconstrained double, one lands up to 0.3 ms before the base, and
    // the other six step 0 to 4 s past it in whole milliseconds: base 1.5 with 250 drawn gives
    // 1.75.
    switch (input.ConsumeIntegralInRange(0, 7)) {
        case 0:
            return input.ConsumeFloatingPoint<double>();
        case 1:
            return base - input.ConsumeFloatingPointInRange(0.0, 0.0003);
        default:
            return base + input.ConsumeIntegralInRange(0, 4000) / 1000.0;
    }
}

void fuzzTokens(FuzzedDataProvider& input) {
    // Half the offsets reach up to the 64-bit maximum, so adding token times to them can run to
    // the edge of the range.
    const auto offset = input.ConsumeIntegralInRange<std::int64_t>(
        0, input.ConsumeBool() ? 100'000'000 : std::numeric_limits<std::int64_t>::max());
    const auto count = input.ConsumeIntegralInRange<std::size_t>(0, 400);
    std::vector<std::string> tokens;
    std::vector<double> starts, durations;
    double end = 0;
    // The loop stops when the bytes run out, so fewer tokens than the drawn count are usual.
    for (std::size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        tokens.push_back(tokenText(input));
        // Each start follows the previous token's end, and a duration drawn around 0 is negative
        // by up to 0.3 ms in one case of eight.
        starts.push_back(seconds(input, end));
        durations.push_back(seconds(input, 0));
        end = starts.back() + durations.back();
    }
    // One run in 32 drops the last start, so starts has one entry fewer than tokens and durations.
    if (input.ConsumeIntegralInRange(0, 31) == 0 && !starts.empty()) starts.pop_back();
    std::vector<TimedTextSegment> segments;
    // KavriRulesError is the only accepted refusal; any other exception escapes as a crash.
    try {
        segments = TokenTimingSegmenter::segments(tokens, starts, durations, offset);
    } catch (const KavriRulesError&) {
        return;
    }
    for (const auto& segment : segments) {
        try {
            // Building the transcript segment runs its checks; any exception from them counts as a
            // broken rule.
            const PrivateBetaTranscriptSegment checked(segment);
        } catch (...) {
            fail("token timing gave a segment the phone would refuse");
        }
    }
    // The result is discarded: the call only has to finish without crashing or throwing.
    TranscriptLines::joinedAcrossPieces(segments);
}

void fuzzLines(FuzzedDataProvider& input) {
    std::vector<TranscriptLines::Word> words;
    const auto count = input.ConsumeIntegralInRange<std::size_t>(0, 600);
    // Times start anywhere in the 32-bit range, negative ones included.
    std::int64_t at = input.ConsumeIntegral<std::int32_t>();
    for (std::size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        // One word in 16 takes raw 64-bit start and end values, which may be reversed; such words
        // do not move the running time.
        const bool raw = input.ConsumeIntegralInRange(0, 15) == 0;
        const std::int64_t start = raw ? input.ConsumeIntegral<std::int64_t>()
                                       : at + input.ConsumeIntegralInRange(-50, 3000);
        const std::int64_t end = raw ? input.ConsumeIntegral<std::int64_t>()
                                     : start + input.ConsumeIntegralInRange(0, 2000);
        words.push_back({tokenText(input), start, end});
        if (!raw) at = end;
    }
    const auto lines = TranscriptLines::lines(words);
    // Every word lands in one line, in order; only bare marks (nothing spoken) are dropped.
    std::size_t next = 0;
    std::vector<TimedTextSegment> segments;
    for (const auto& line : lines) {
        if (line.empty()) fail("an empty line");
        for (const auto& word : line) {
            // Each line word is matched with the first equal input word at or after next, so a
            // repeated word is matched in input order.
            while (next < words.size() && !(words[next] == word)) {
                if (words[next].isSpoken()) fail("a spoken word was dropped");
                ++next;
            }
            // Reaching the end means the word has no equal after the earlier matches, so it is out
            // of order or invented.
            if (next == words.size()) fail("a line holds a word out of order");
            ++next;
        }
        std::string text;
        for (const auto& word : line) text += word.text;
        // Each line becomes a segment spanning its first word's start to its last word's end, with
        // the words' texts joined unspaced.
        segments.push_back(
            TimedTextSegment::fromWords(line.front().start, line.back().end, text, line));
    }
    // Input words left after the last line must also be unspoken.
    for (; next < words.size(); ++next) {
        if (words[next].isSpoken()) fail("a spoken word was dropped at the end");
    }
    TranscriptLines::joinedAcrossPieces(segments);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The first byte chooses between the token timing checks and the line breaking checks.
    if (input.ConsumeBool()) {
        fuzzTokens(input);
    } else {
        fuzzLines(input);
    }
    return 0;
}
