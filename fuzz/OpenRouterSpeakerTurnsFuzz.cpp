// Feeds arbitrary speaker answers through the turn reader: no crash, at most 32,768 turns, each
// inside the recording, in order of their starts.

#include <cstdint>
#include <string_view>

#include "rules/openrouter/OpenRouterSpeakerRules.hpp"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Rules = kavri::OpenRouterSpeakerRules;
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    for (const std::int64_t duration :
         {std::int64_t{0}, std::int64_t{2'000}, Rules::maximumDurationMilliseconds}) {
        const auto turns = Rules::turns(answer, duration);
        if (!turns) continue;
        check(turns->size() <= Rules::maximumTurnCount);
        std::int64_t previousStart = 0;
        for (const auto& turn : *turns) {
            check(turn.startMilliseconds >= previousStart);
            check(turn.startMilliseconds < turn.endMilliseconds);
            check(turn.endMilliseconds <= duration);
            previousStart = turn.startMilliseconds;
        }
    }
    return 0;
}
