/*
 * Holds the shared pieces local engines run on: the engine names, the error for a failed program
 * run, the analysis audio check, and host construction with a default runner. LocalEngineParts
 * reports availability by locating every program before consulting the model package. It runs a
 * program on the GPU first and retries it once on the CPU.
 */
#include "inference/runtime/LocalEngineHost.hpp"

#include "backend/models/ModelCatalog.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "inference/runtime/RuntimeChildren.hpp"
#include "inference/runtime/RuntimeProcessStarting.hpp"
#include "inference/runtime/SystemRuntimeProcessRunner.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

std::string_view LocalEngine::mlx() noexcept {
    return ModelCatalog::mlxEngine;
}

ProgramFailed::ProgramFailed(std::string program, std::int32_t status, bool crashed)
    : KavriError("ProgramFailed", "KavriInference.ProgramFailed", 0,
                 text(program, status, crashed)),
      program_(std::move(program)),
      status_(status),
      crashed_(crashed) {}

// Builds "llama ended with code 1" or "llama ended on a fault, code 139" from the program name,
// status and crash flag.
std::string ProgramFailed::text(const std::string& program, std::int32_t status, bool crashed) {
    return program + " ended " + (crashed ? "on a fault," : "with") + " code " +
           std::to_string(status);
}

void EngineInput::checkAudio(std::string_view audio) {
    // Samples are 16-bit, so an odd byte count cannot be whole samples.
    if (audio.empty() || audio.size() > largestAudio || audio.size() % 2 != 0) {
        throw PrivateBetaOperationError::invalidValue();
    }
}

LocalEngineHost::LocalEngineHost(std::shared_ptr<const RuntimeLocating> runtime, GpuPolicy gpu,
                                 std::shared_ptr<RuntimeProcessRunning> runner)
    : runtime(std::move(runtime)),
      gpu(std::move(gpu)),
      runner(runner ? std::move(runner) : defaultRunner()) {}

std::shared_ptr<RuntimeProcessRunning> LocalEngineHost::defaultRunner() {
    PosixRuntimeProcessStarter::Settings settings;
    settings.qualityOfService = RuntimeQualityOfService::utility;
    settings.suspends = true;
    return std::make_shared<SystemRuntimeProcessRunner>(
        RuntimeChildren::shared(), std::nullopt,
        std::make_shared<PosixRuntimeProcessStarter>(std::move(settings)), std::nullopt,
        RuntimeEnvironment{}, SystemRuntimeProcessRunner::captureDirectoryFromEnvironment(),
        SystemRuntimeProcessRunner::CaptureRevision{}, EngineResidency::heldRunUnloadSeconds);
}

// Each call makes its own bundled runtime; the engine name is ignored.
LocalEngineHost LocalEngineHost::unassembled(std::string_view) {
    return LocalEngineHost(std::make_shared<BundledRuntime>(), GpuPolicy::cpuOnly());
}

TranscriptionEngineAvailability LocalEngineParts::availability() const noexcept {
    for (const auto& program : programs) {
        try {
            (void)runtime->executable(program, revision);
        } catch (const std::exception& failure) {
            KavriLog::warning("engines", failure.what());
            return TranscriptionEngineAvailability::failed;
        }
    }
    // With an empty program list the model package's state decides alone.
    return model.state();
}

LocalEngineParts::Result LocalEngineParts::runOnGpuThenCpu(std::uint64_t bytes,
                                                           const std::string& program,
                                                           const Body& body) const {
    const bool onGpu = gpu.usesGpu(bytes);
    auto outcome = body(onGpu);
    // A GPU run counts as failed on a non-zero status or a crash; a CPU-only run succeeds on
    // status 0 alone.
    if (onGpu && (outcome.status != 0 || outcome.crashed)) {
        KavriLog::warning("inference", program + " failed on the GPU (" +
                                           GpuTakeover::reason(outcome) +
                                           "); the run goes on the CPU");
        // A throwing body is not retried, because its exception leaves the method before this
        // point.
        outcome = body(false);
        if (outcome.status == 0) {
            gpu.recordGpuFailure();
            return {std::move(outcome), false};
        }
    } else if (outcome.status == 0) {
        return {std::move(outcome), onGpu};
    }
    // Reached when the CPU retry also failed, which logs a second warning, or when a CPU-only run
    // failed. The error carries the last run's status.
    KavriLog::warning("inference",
                      program + " ended with status " + std::to_string(outcome.status));
    throw ProgramFailed(program, outcome.status, outcome.crashed);
}

}  // namespace kavri
