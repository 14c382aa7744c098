// Reads arbitrary bytes as the diarization program's turn lines: the parse either refuses them
// with its own errors or gives turns ordered by start, inside the recording, numbered from 0.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "inference/engines/SherpaSpeakerIdentificationEngine.hpp"
#include "inference/engines/SpeakerEngineErrors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const auto duration = provider.ConsumeIntegralInRange<std::int64_t>(0, 14'400'000);
    const std::string output = provider.ConsumeRemainingBytesAsString();
    try {
        const auto turns = kavri::SherpaSpeakerIdentificationEngine::parse(output, duration);
        std::int64_t previousStart = 0;
        for (const auto& turn : turns) {
            if (turn.startMilliseconds() < previousStart || turn.startMilliseconds() < 0 ||
                turn.endMilliseconds() <= turn.startMilliseconds() ||
                turn.endMilliseconds() > duration || turn.speaker() < 0 || turn.speaker() > 63) {
                std::abort();
            }
            previousStart = turn.startMilliseconds();
        }
    } catch (const kavri::PrivateBetaOperationError&) {
    } catch (const kavri::SpeakerConfidenceUnreadable&) {
    }
    return 0;
}
