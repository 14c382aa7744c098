#pragma once
// Test-only: a recording fetch sealed by the real operation processor, as a job leaves it in the
// store: its chunk files (chunkCount chunks of framesPerChunk loud frames each, sealed) and its
// sealed answer listing them. Any thread once made.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "backend/jobs/PrivateBetaOperationInferenceProcessor.hpp"
#include "backend/jobs/testing/SealedOperationTesting.hpp"
#include "backend/models/testing/FakeStageEngines.hpp"

namespace kavri::testing {

// Runs the fetch operation's job: its chunks and result land in its store. state is a folder the
// runner keeps its choices in. Throws what the processor throws.
inline void sealFetch(const SealedOperation& operation,
                      const std::shared_ptr<const PrivateBetaPairKeyDeriving>& deriver,
                      const std::filesystem::path& state, std::int64_t chunkCount,
                      std::int64_t framesPerChunk) {
    PrivateBetaOperationHooks hooks;
    hooks.fetchRecording = [chunkCount, framesPerChunk](const std::string&,
                                                        const PrivateBetaRecordingFetch& asked) {
        return PrivateBetaRecordingFetchPart{PrivateBetaRecordingFetchPart::Chunks{
            asked.sequences(chunkCount), [framesPerChunk](std::int64_t sequence) {
                return loudPCM(framesPerChunk, static_cast<std::uint8_t>(sequence));
            }}};
    };
    const auto engine = std::make_shared<FakeTranscriptionEngine>("local:parakeet");
    EngineRegistry<TranscriptionEngine> engines("local:parakeet", std::nullopt, nullptr,
                                                {{"local:parakeet", [engine] { return engine; }}});
    const PrivateBetaOperationInferenceProcessor processor(
        deriver,
        LocalStageRunner(std::move(engines), ActiveBackendStore(state, EngineStage::transcription),
                         nullptr, std::nullopt),
        std::make_shared<RecordingSigner>(), std::move(hooks));
    processor.process(operation.descriptor(), operation.trust(), storeNow(),
                      std::make_shared<TranscriptionCancellation>(), {}, {});
}

}  // namespace kavri::testing
