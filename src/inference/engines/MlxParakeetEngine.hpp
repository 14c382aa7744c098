#pragma once
// The parakeet engine's GPU path: MlxParakeetEngine runs an MLX parakeet package through
// "kavri-parakeet-mlx" with the window routine of the sherpa-onnx engine (always counted as a
// GPU run), and GpuVariantTranscriptionEngine pairs such a GPU engine with its CPU twin: it asks
// the GPU policy per call, runs the twin when the GPU may not or cannot be used, and hands a
// failed GPU run to the twin (recording the failure when the twin succeeds).
//
// Both are immutable after construction; calls may run at once, each with its own workspace.
// transcribe blocks its caller; progress goes to whichever engine runs, on the calling thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/models/TranscriptionEngine.hpp"
#include "inference/runtime/LocalEngineHost.hpp"

namespace kavri {

class MlxParakeetEngine final : public TranscriptionEngine {
  public:
    static constexpr std::string_view program = "kavri-parakeet-mlx";
    static constexpr std::string_view runtimeRevision = "fe2c182f4da8115fe2b6b99c9a4d2048fbf9b1e6";
    // The free GPU memory the pair needs before this engine may run.
    static constexpr std::uint64_t requiredBytes = 4'166'716'224ULL;
    static constexpr std::string_view modelFile = "model.safetensors";

    // The catalog's MLX engine name, "-" and the runtime revision.
    static std::string engineRevision();

    // The package's entry lists exactly "config.json" and "model.safetensors" and has a model
    // identity. The policy is always the CPU-only one (it only names the module).
    MlxParakeetEngine(InstalledModelPackage model, std::shared_ptr<const RuntimeLocating> runtime,
                      std::shared_ptr<RuntimeProcessRunning> runner);

    TranscriptProvenance provenance() const override { return provenance_; }
    TranscriptionEngineAvailability availability() const override;
    // Throws what SherpaParakeetEngine::decodeWindows throws (ProgramFailed names this program).
    TranscriptionEngineResult transcribe(
        std::span<const std::uint8_t> analysisAudio, std::string_view language,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) override;

    const LocalEngineParts& local() const noexcept { return local_; }

  private:
    TranscriptProvenance provenance_;
    LocalEngineParts local_;
};

class GpuVariantTranscriptionEngine final : public TranscriptionEngine {
  public:
    GpuVariantTranscriptionEngine(std::shared_ptr<TranscriptionEngine> gpuEngine,
                                  std::shared_ptr<TranscriptionEngine> cpuEngine, GpuPolicy gpu,
                                  std::uint64_t required);

    // The CPU twin's, read at each call.
    TranscriptProvenance provenance() const override { return cpuEngine_->provenance(); }
    TranscriptionEngineAvailability availability() const override {
        return cpuEngine_->availability();
    }
    // The GPU engine's result, or the CPU twin's when the GPU may not be used, the GPU engine
    // is not installed or its run failed; a cancellation, a cancellation error and
    // languageNotTranscribed from the GPU engine pass out unchanged.
    TranscriptionEngineResult transcribe(
        std::span<const std::uint8_t> analysisAudio, std::string_view language,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) override;
    // The twin's answer when true, else the GPU engine's.
    bool produced(const TranscriptProvenance& provenance) const override;
    TranscriptProvenance silentProvenance() const override { return cpuEngine_->provenance(); }

  private:
    std::shared_ptr<TranscriptionEngine> gpuEngine_;
    std::shared_ptr<TranscriptionEngine> cpuEngine_;
    GpuPolicy gpu_;
    std::uint64_t required_;
};

}  // namespace kavri
