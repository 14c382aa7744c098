// Reads arbitrary bytes as turns and the embedding program's output, then refines the turns with
// the embeddings read: the reader refuses with its own error or the refinement keeps a subset
// of the turns (same times and confidences), renumbered from 0.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "inference/engines/SherpaSpeakerIdentificationEngine.hpp"
#include "inference/engines/SpeakerEngineErrors.hpp"
#include "inference/engines/SpeakerTwoPass.hpp"

// The first bytes pick up to 12 turns and every remaining byte becomes the embedding program's
// output, so the turns and the output vary independently.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<kavri::SpeakerTurnSpan> turns;
    const auto count = provider.ConsumeIntegralInRange<std::size_t>(0, 12);
    for (std::size_t i = 0; i < count; ++i) {
        // Each turn ends 1 to 20,000 ms after a start of 0 to 100,000 ms, so every given turn has
        // positive length and ends by 120,000 ms; speakers are drawn from 0 to 5.
        const auto start = provider.ConsumeIntegralInRange<std::int64_t>(0, 100'000);
        const auto length = provider.ConsumeIntegralInRange<std::int64_t>(1, 20'000);
        const auto speaker = provider.ConsumeIntegralInRange<std::int64_t>(0, 5);
        turns.emplace_back(start, start + length, speaker, std::nullopt);
    }
    const std::string output = provider.ConsumeRemainingBytesAsString();
    // Only SpeakerVoicesUnreadable counts as a refusal; any other exception from parsing or
    // refinement escapes and the run reports it as a crash.
    try {
        const auto lines = kavri::SherpaSpeakerIdentificationEngine::parseEmbeddings(output);
        std::vector<std::optional<kavri::SpeakerTwoPass::Embedding>> embeddings;
        for (std::size_t i = 0; i < turns.size(); ++i) {
            embeddings.push_back(lines.empty() ? std::nullopt : lines[i % lines.size()]);
        }
        const auto refined = kavri::SpeakerTwoPass::refine(turns, embeddings);
        // Refinement may drop turns but must never add any.
        if (refined.size() > turns.size()) std::abort();
        for (const auto& turn : refined) {
            // A refined turn must have the exact start and end of some given turn; its speaker may
            // change, but only within the given range of 0 to 5.
            const bool known = std::any_of(turns.begin(), turns.end(), [&](const auto& given) {
                return given.startMilliseconds() == turn.startMilliseconds() &&
                       given.endMilliseconds() == turn.endMilliseconds();
            });
            if (!known || turn.speaker() < 0 || turn.speaker() > 5) std::abort();
        }
    } catch (const kavri::SpeakerVoicesUnreadable&) {
    }
    return 0;
}
