// Reads arbitrary bytes as the Nemotron program's RTTM output: the parse refuses text that is not
// UTF-8 with its own error, or gives turns ordered by start, inside the recording, numbered
// from 0; more than 64 speakers are refused by the numbering.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "inference/engines/NemotronSpeakerIdentificationEngine.hpp"
#include "inference/engines/SpeakerEngineErrors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const auto duration = provider.ConsumeIntegralInRange<std::int64_t>(0, 14'400'000);
    const std::string output = provider.ConsumeRemainingBytesAsString();
    try {
        const auto turns = kavri::NemotronSpeakerIdentificationEngine::parse(output, duration);
        std::int64_t previousStart = 0;
        for (const auto& turn : turns) {
            if (turn.startMilliseconds() < previousStart || turn.startMilliseconds() < 0 ||
                turn.endMilliseconds() <= turn.startMilliseconds() ||
                turn.endMilliseconds() > duration || turn.confidenceThousandths()) {
                std::abort();
            }
            previousStart = turn.startMilliseconds();
        }
    } catch (const kavri::PrivateBetaOperationError&) {
    } catch (const kavri::NemotronOutputUnreadable&) {
    }
    return 0;
}
