#pragma once
// The spoken-language identifier over the sherpa-onnx program
// "sherpa-onnx-offline-language-identification" and the catalog's whisper encoder and decoder
// pair: the shared language sampler chooses the ranges of the recording to hear and votes;
// hearing one range writes it as "window.wav" into a private workspace and runs the program
// once on it, on the execution provider the GPU policy allows (the CPU when that run fails).
//
// Immutable after construction; identifications share nothing mutable and may run at once.
// identify blocks its caller, hearing one range after another.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/SpokenLanguageIdentifier.hpp"
#include "inference/runtime/LocalEngineHost.hpp"

namespace kavri {

class SherpaLanguageIdentifier final : public SpokenLanguageIdentifier {
  public:
    static constexpr std::string_view executableName =
        "sherpa-onnx-offline-language-identification";
    static constexpr std::string_view runtimeRevision = "v1.13.8";
    // The label failed runs carry.
    static constexpr std::string_view programLabel = "language identification";

    // A model without a GPU provider keeps the policy on the CPU.
    SherpaLanguageIdentifier(InstalledModelPackage model,
                             std::shared_ptr<const RuntimeLocating> runtime,
                             std::shared_ptr<RuntimeProcessRunning> runner, GpuPolicy gpu);

    TranscriptionEngineAvailability availability() const override;
    // The digest of the package's identity file (its encoder).
    std::string identity() const override;
    // Throws, in this order: PrivateBetaOperationError invalidValue for empty or odd-sized audio
    // or a package without its encoder or decoder; the locator's error; the package's error;
    // the workspace's error; then, per range, invalidValue when the job is cancelled before
    // it, a write error, the runner's errors, ProgramFailed ("language identification") and
    // what parse throws. The workspace is removed on every path.
    std::optional<std::string> identify(
        std::span<const std::uint8_t> analysisAudio, const std::vector<std::string>& declared,
        const std::shared_ptr<TranscriptionCancellation>& cancellation) override;

    // The one language code the program printed: after splitting at every newline and trimming
    // horizontal space, exactly one line of 2 or 3 letters a to z. Throws
    // PrivateBetaOperationError invalidValue otherwise.
    static std::string parse(std::string_view standardOutput);
    // "gpu" when every range was heard on the GPU, "gpu+cpu" when some were, else "cpu".
    static std::string_view deviceWord(bool anyOnGpu, bool anyOnCpu);

    const LocalEngineParts& local() const noexcept { return local_; }

  private:
    LocalEngineParts local_;
};

}  // namespace kavri
