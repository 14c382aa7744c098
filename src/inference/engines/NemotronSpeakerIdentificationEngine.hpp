#pragma once
// Speaker identification with the Nemotron 3 diarization model, run on the GPU by the program
// "nemo-speech" and read back as RTTM. It never fails for want of a GPU or of its program:
// whenever it cannot run, its run fails or the recording reaches the model's speaker limit, the
// whole request goes to the fall-back engine (the sherpa-onnx speaker engine), whose result
// keeps its own device and provenance. The refined passes borrow the fall-back's second pass.
//
// Immutable after construction; runs block the calling thread and may overlap, each in its own
// workspace.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "backend/models/InstalledModelPackage.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "backend/models/SpeakerIdentificationEngine.hpp"
#include "inference/runtime/LocalEngineHost.hpp"

namespace kavri {

class NemotronSpeakerIdentificationEngine final : public SpeakerIdentificationEngine {
  public:
    static constexpr std::string_view backendID = ModelCatalog::nemotronSpeakersBackendID;
    static constexpr std::string_view executableName = "nemo-speech";
    // Listed beside the program in the Mac engine table only.
    static constexpr std::string_view libraryName = "libnemo_speech_asr.dylib";
    static constexpr std::string_view runtimeRevision = "v0.3.0";
    static constexpr std::string_view engineRevision = "nemo-speech-v0.3.0";
    static constexpr std::string_view engine = LocalEngine::nemo;
    static constexpr std::uint64_t minimumWorkingSet = 500'000'000;

    // fallback must not be null (a caller error). Never throws but for lack of memory.
    NemotronSpeakerIdentificationEngine(InstalledModelPackage model,
                                        std::shared_ptr<SpeakerIdentificationEngine> fallback,
                                        std::shared_ptr<const RuntimeLocating> runtime,
                                        std::shared_ptr<RuntimeProcessRunning> runner,
                                        GpuPolicy gpu);

    SpeakerIdentificationProvenance provenance() const override { return provenance_; }
    // This engine's own or the fall-back's.
    bool produced(const SpeakerIdentificationProvenance& provenance) const override;
    // installed when this engine can run, else the fall-back's.
    TranscriptionEngineAvailability availability() const override;

    // Throws PrivateBetaOperationError (audio refused), CancellationError (already cancelled),
    // NemotronOutputUnreadable, the numbering's error, the workspace's and the runner's errors,
    // and whatever the fall-back engine throws when it answers.
    SpeakerIdentificationResult identifySpeakers(
        std::span<const std::uint8_t> analysisAudio,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) override;
    // refined and noiseRemoved: this engine's own turns are refined by the fall-back's second
    // pass (SpeakerPassUnsupported when the fall-back has none); the fall-back's answer is
    // returned unrefined. noiseRemoved cleans the audio first.
    SpeakerIdentificationResult identifySpeakers(
        std::span<const std::uint8_t> analysisAudio, SpeakerPass pass,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) override;

    // The GPU memory a run over the recording needs: never below minimumWorkingSet; saturates
    // at the largest unsigned value instead of overflowing.
    static std::uint64_t requiredWorkingSet(std::int64_t durationMilliseconds);
    // The turns of RTTM output, cut to the recording, ordered and numbered by first appearance.
    // Throws NemotronOutputUnreadable (logging a warning) for output that is not UTF-8.
    static std::vector<SpeakerTurnSpan> parse(std::string_view output,
                                              std::int64_t durationMilliseconds);

  private:
    SpeakerIdentificationResult fallenBack(
        std::span<const std::uint8_t> analysisAudio,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress, const std::string& reason);

    SpeakerIdentificationProvenance provenance_;
    LocalEngineParts local_;
    std::shared_ptr<SpeakerIdentificationEngine> fallback_;
};

}  // namespace kavri
