// Feeds arbitrary transcription answers through the verbose, plain and language readers: no
// crash, and whatever they read lies inside the window with text and a well-formed language.

#include <cstdint>
#include <string_view>

#include "rules/openrouter/OpenRouterTranscriptionRules.hpp"

namespace {

using Rules = kavri::OpenRouterTranscriptionRules;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void checkInside(const std::optional<std::vector<kavri::TimedTextSegment>>& segments,
                 std::int64_t duration) {
    if (!segments) return;
    for (const auto& segment : *segments) {
        check(segment.startMilliseconds >= 0);
        check(segment.startMilliseconds < segment.endMilliseconds);
        check(segment.endMilliseconds <= duration);
        check(!segment.text.empty());
        check(segment.wordStartsMilliseconds.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    for (const std::int64_t duration : {0, 1, 30'000}) {
        checkInside(Rules::segments(answer, duration), duration);
        checkInside(Rules::plainSegments(answer, duration), duration);
    }
    if (const auto language = Rules::language(answer)) {
        check(!language->empty() && language->size() <= 64);
        check(language->front() != ' ' && language->front() != '-');
        check(language->back() != ' ' && language->back() != '-');
    }
    return 0;
}
