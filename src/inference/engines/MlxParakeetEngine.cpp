/*
 * Builds the MLX parakeet engine and the GPU-or-CPU wrapper. MlxParakeetEngine fixes its
 * provenance and local runtime parts at construction. It then lends
 * SherpaParakeetEngine::decodeWindows a run callback that starts the program and feeds each output
 * and error line back to the window feed. GpuVariantTranscriptionEngine picks per call between a
 * GPU engine and its CPU twin, falling back to the twin on policy, on a missing install, or on a
 * GPU failure GpuTakeover accepts.
 */
#include "inference/engines/MlxParakeetEngine.hpp"

#include "backend/models/ModelCatalog.hpp"
#include "inference/engines/SherpaParakeetEngine.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

std::string MlxParakeetEngine::engineRevision() {
    return std::string(ModelCatalog::mlxEngine) + "-" + std::string(runtimeRevision);
}

// The model identity becomes an empty string when the entry has none, and the fourth provenance
// field is the identity file's SHA-256.
MlxParakeetEngine::MlxParakeetEngine(InstalledModelPackage model,
                                     std::shared_ptr<const RuntimeLocating> runtime,
                                     std::shared_ptr<RuntimeProcessRunning> runner)
    : provenance_{model.entry().backendID, engineRevision(),
                  model.entry().modelIdentity.value_or(""), model.entry().identityFile().sha256},
      local_{std::move(model),
             std::move(runner),
             GpuPolicy::cpuOnly(),
             std::move(runtime),
             std::string(runtimeRevision),
             {std::string(program)}} {}

TranscriptionEngineAvailability MlxParakeetEngine::availability() const {
    return local_.availability();
}

TranscriptionEngineResult MlxParakeetEngine::transcribe(
    std::span<const std::uint8_t> analysisAudio, std::string_view language,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress) {
    const auto run = [&](const std::filesystem::path& executable,
                         const std::filesystem::path& workspace, std::int64_t, double limit,
                         SherpaParakeetEngine::WindowFeed& feed) {
        // The program gets the folder holding the verified weights file as --model, not the file
        // itself.
        const auto folder = local_.model.verifiedFile(modelFile).parent_path();
        // Called each time decodeWindows invokes run, before the process writes any line to the
        // feed.
        feed.restart();
        const std::vector<std::string> arguments = {
            "--model=" + folder.string(),
            "--windows=" + std::string(SherpaParakeetEngine::listFile)};
        // The unnamed int64 argument is not used here; limit and cancellation go to the runner
        // unchanged, and each stream's lines reach the feed as they arrive.
        auto outcome = local_.runner->run(
            executable, arguments, workspace, cancellation, limit,
            [&](const std::string& line) { feed.errorLine(line); },
            [&](const std::string& line) { feed.outputLine(line); });
        return SherpaParakeetEngine::RunAnswer{std::move(outcome), true};
    };
    auto decoded = SherpaParakeetEngine::decodeWindows(analysisAudio, language, local_, program,
                                                       cancellation, progress, run);
    return {std::move(decoded.segments),
            provenance_,
            TranscriptionEngineDevice::gpu,
            GpuPolicy::cpuOnly().module(),
            {}};
}

GpuVariantTranscriptionEngine::GpuVariantTranscriptionEngine(
    std::shared_ptr<TranscriptionEngine> gpuEngine, std::shared_ptr<TranscriptionEngine> cpuEngine,
    GpuPolicy gpu, std::uint64_t required)
    : gpuEngine_(std::move(gpuEngine)),
      cpuEngine_(std::move(cpuEngine)),
      gpu_(std::move(gpu)),
      required_(required) {}

TranscriptionEngineResult GpuVariantTranscriptionEngine::transcribe(
    std::span<const std::uint8_t> analysisAudio, std::string_view language,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress) {
    const auto onCpu = [&] {
        return cpuEngine_->transcribe(analysisAudio, language, cancellation, progress);
    };
    // The policy is asked with the required free memory on every call, so the choice may differ
    // between calls.
    if (!gpu_.usesGpu(required_)) return onCpu();
    // A GPU engine that is not installed is logged and skipped without being recorded as a GPU
    // failure.
    if (gpuEngine_->availability() != TranscriptionEngineAvailability::installed) {
        KavriLog::info("inference", gpuEngine_->provenance().backendID +
                                        " is not installed: the run goes on the CPU");
        return onCpu();
    }
    try {
        return gpuEngine_->transcribe(analysisAudio, language, cancellation, progress);
    } catch (const std::exception& error) {
        // Errors GpuTakeover does not accept for this error and cancellation are rethrown as they
        // are, so the CPU twin never runs for them.
        if (!GpuTakeover::applies(error, cancellation.get())) throw;
        KavriLog::warning("inference", gpuEngine_->provenance().backendID + " failed on the GPU (" +
                                           error.what() + "); the run goes on the CPU");
    }
    // The CPU run sits after the catch block, and the failure is recorded only once it returns, so
    // a CPU run that throws leaves the policy unmarked.
    auto result = onCpu();
    gpu_.recordGpuFailure();
    return result;
}

bool GpuVariantTranscriptionEngine::produced(const TranscriptProvenance& provenance) const {
    // The CPU twin is asked first; the GPU engine is asked only when the twin answers false.
    return cpuEngine_->produced(provenance) || gpuEngine_->produced(provenance);
}

}  // namespace kavri
