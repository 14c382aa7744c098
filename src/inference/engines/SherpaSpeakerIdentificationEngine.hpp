#pragma once
// The computer's local speaker engine: runs the sherpa-onnx program
// "sherpa-onnx-offline-speaker-diarization" (pyannote segmentation, a speaker-embedding model and
// clustering) over the recording, reads its turn lines, and refines the turns with a second pass
// over voice embeddings printed by "kavri-speaker-embed". Before anything runs it refuses
// recordings whose search would not fit in the computer's memory (the phone is told
// "not_enough_memory").
//
// Immutable after construction; runs block the calling thread and may overlap, each in its own
// workspace. The progress callback is called on the runner's standard-error handling.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/InstalledModelPackage.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "backend/models/SpeakerIdentificationEngine.hpp"
#include "inference/engines/SpeakerTwoPass.hpp"
#include "inference/runtime/LocalEngineHost.hpp"

namespace kavri {

class SherpaSpeakerIdentificationEngine final : public SpeakerIdentificationEngine,
                                                public SpeakerTurnRefining {
  public:
    static constexpr std::string_view backendID = ModelCatalog::speakersBackendID;
    static constexpr std::string_view executableName = "sherpa-onnx-offline-speaker-diarization";
    static constexpr std::string_view embedExecutableName = "kavri-speaker-embed";
    static constexpr std::string_view programRevision = "v1.13.8";
    static constexpr std::string_view engineRevision = "sherpa-onnx-v1.13.8";

    // physicalMemory: the computer's memory in bytes, 0 when it could not be read. A package
    // that declares no GPU provider keeps the policy on the CPU. Never throws but for lack of
    // memory.
    SherpaSpeakerIdentificationEngine(InstalledModelPackage model,
                                      std::shared_ptr<const RuntimeLocating> runtime,
                                      std::shared_ptr<RuntimeProcessRunning> runner,
                                      std::uint64_t physicalMemory, GpuPolicy gpu);

    SpeakerIdentificationProvenance provenance() const override { return provenance_; }
    TranscriptionEngineAvailability availability() const override { return local_.availability(); }

    // Throws PrivateBetaOperationError (audio refused, already cancelled, no clustering settings,
    // output not UTF-8), SpeakerMemoryUnknown, SpeakerMemoryRefusal, SpeakerPackageIncomplete,
    // SpeakerConfidenceUnreadable, ProgramFailed, SpeakerVoicesUnreadable, and what locating,
    // checking the model, the workspace and the runner throw.
    SpeakerIdentificationResult identifySpeakers(
        std::span<const std::uint8_t> analysisAudio,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) override;
    // noiseRemoved cleans the audio first and marks the provenance "+noise-removed"; core and
    // refined run the plain search, which already includes the second pass.
    SpeakerIdentificationResult identifySpeakers(
        std::span<const std::uint8_t> analysisAudio, SpeakerPass pass,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) override;

    // The second pass alone over turns another engine found. Throws as the second pass does,
    // CancellationError when already cancelled, and SpeakerPackageIncomplete without an
    // embedding model.
    std::vector<SpeakerTurnSpan> refine(
        const std::vector<SpeakerTurnSpan>& turns, std::span<const std::uint8_t> analysisAudio,
        const std::shared_ptr<TranscriptionCancellation>& cancellation) override;

    // "progress 12.5%" gives 12 of 100; anything else, or a value outside 0 to 100, gives none.
    static std::optional<EngineProgress> progress(std::string_view errorLine);
    // The turns of the program's standard output, cut to the recording, ordered and numbered.
    // Throws PrivateBetaOperationError::invalidValue for output that is not UTF-8 and
    // SpeakerConfidenceUnreadable (logging a warning) for a turn line without a readable
    // confidence.
    static std::vector<SpeakerTurnSpan> parse(std::string_view output,
                                              std::int64_t durationMilliseconds);
    // One entry per non-empty line of the embedding program's output: none for "n/a", else the
    // line's finite 32-bit values. Throws SpeakerVoicesUnreadable.
    static std::vector<std::optional<SpeakerTwoPass::Embedding>> parseEmbeddings(
        std::string_view output);

  private:
    std::vector<SpeakerTurnSpan> twoPass(
        const std::vector<SpeakerTurnSpan>& turns, const std::filesystem::path& embedding,
        const std::filesystem::path& input, const std::filesystem::path& workspace,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        std::int64_t durationMilliseconds) const;
    void admit(std::size_t byteCount) const;
    std::vector<std::string> diarizationArguments(const std::filesystem::path& segmentation,
                                                  const std::filesystem::path& embedding,
                                                  const std::string& provider,
                                                  const ModelCatalog::SpeakerClustering& clustering,
                                                  const std::filesystem::path& recording) const;

    SpeakerIdentificationProvenance provenance_;
    LocalEngineParts local_;
    std::uint64_t physicalMemory_;
};

}  // namespace kavri
