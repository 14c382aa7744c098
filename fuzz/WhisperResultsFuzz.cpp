// whisper-cli result bytes through reading, the text check, word grouping and line alignment:
// nothing may crash or leak, a refusal is only ever one of the documented errors, every word
// is well-formed UTF-8 whose token bytes give it back, and every line lies inside its piece.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "inference/engines/WhisperCppResults.hpp"
#include "platform/text/Utf8.hpp"

namespace {

using namespace kavri;

// Prints which rule broke before aborting, so the crash report names it.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Lines must either be one wordless fallback line covering exactly the piece, or word lines of
// positive length inside the piece that never overlap.
void checkLines(const std::vector<WhisperCppResults::AlignedWord>& words,
                WhisperCppResults::PieceRange piece) {
    const auto lines = WhisperCppResults::alignedLines(words, piece);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const auto& line = lines[index];
        if (line.text.empty() || !utf8::isValid(line.text)) fail("line text");
        if (line.words.empty()) {
            if (lines.size() != 1 || line.start != piece.start || line.end != piece.end) {
                fail("fallback line");
            }
            continue;
        }
        if (line.start < piece.start || line.end > piece.end || line.start >= line.end) {
            fail("line outside its piece");
        }
        // A line may start exactly where the previous one ends, but not before it.
        if (index > 0 && line.start < lines[index - 1].end) fail("lines overlap");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // A start of at most 2^40 plus a length of at most 2^30 keeps the piece's end far inside the
    // 64-bit range.
    const auto start = input.ConsumeIntegralInRange<std::int64_t>(0, 1LL << 40);
    const auto length = input.ConsumeIntegralInRange<std::int64_t>(1, 1LL << 30);
    const bool automatic = input.ConsumeBool();
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    // The outer handlers accept only WhisperOutputUnreadable and PrivateBetaOperationError;
    // CompanionBackendError is tolerated only from the text check.
    try {
        const Json result = WhisperCppResults::readResultBytes(bytes);
        // Errors from the text check are swallowed and its result discarded, so word grouping
        // still runs on every result that was read.
        try {
            WhisperCppResults::parseResultObject(result, automatic ? "auto" : "en");
        } catch (const PrivateBetaOperationError&) {
        } catch (const CompanionBackendError&) {
        }
        const auto words = WhisperCppResults::alignedWordsOf(result);
        for (const auto& word : words) {
            if (!utf8::isValid(word.text)) fail("word not UTF-8");
            // Turning a word's text back into token bytes must give the same text unchanged.
            if (WhisperCppResults::tokenBytes(word.text) != word.text) fail("token bytes");
            if (word.centiseconds && *word.centiseconds < 0) fail("negative time");
        }
        checkLines(words, {start, start + length});
    } catch (const WhisperOutputUnreadable&) {
    } catch (const PrivateBetaOperationError&) {
    }
    return 0;
}
