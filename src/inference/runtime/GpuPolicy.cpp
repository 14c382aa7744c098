/*
 * Answers whether a run may use the GPU and which sherpa-onnx provider it gets, from three
 * supplied functions (free GPU memory, whether the GPU failed before, how to record a failure)
 * plus an optional provider and word check. keptOnCpu, forModel and running return copies with one
 * part changed, so derived policies call the same functions. usesGpu checks in a fixed order: a
 * kept CPU reason, an earlier failure, then free memory against the need. GpuTakeover decides from
 * an exception and the job's cancellation whether a failed GPU run is handed to the CPU.
 */
#include "inference/runtime/GpuPolicy.hpp"

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "backend/models/TranscriptionEngineResult.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/CancellationError.hpp"

namespace kavri {
namespace {

// Used only to print MiB in logs; division floors, so 2,147,483,647 free bytes print as 2047 MiB.
constexpr std::uint64_t mebibyte = 1'048'576;

}  // namespace

// Empty functions are replaced with defaults (no memory, never failed, record nothing), so later
// calls never invoke an empty std::function, which would throw bad_function_call.
GpuPolicy::GpuPolicy(Memory memory, Failed failed, RecordFailure recordFailure,
                     std::optional<SherpaExecutionProvider> executionProvider,
                     std::optional<WordCheck> wordCheck, std::string module)
    : executionProvider_(std::move(executionProvider)),
      module_(std::move(module)),
      wordCheck_(std::move(wordCheck)),
      memory_(memory ? std::move(memory) : Memory([] { return std::nullopt; })),
      failed_(failed ? std::move(failed) : Failed([] { return false; })),
      recordFailure_(recordFailure ? std::move(recordFailure) : RecordFailure([] {})) {}

const GpuPolicy& GpuPolicy::cpuOnly() {
    // A function-local static, built once on first use; with the default memory function there is
    // never a GPU to speak of, so it also never logs.
    static const GpuPolicy policy({}, {}, {}, std::nullopt, std::nullopt,
                                  std::string(TranscriptionModule::bundled));
    return policy;
}

std::string GpuPolicy::noGpuProvider(std::string_view packageId) {
    return std::string(packageId) + ": " + std::string(noGpuProviderInPackage);
}

GpuPolicy GpuPolicy::keptOnCpu(std::string reason) const {
    GpuPolicy copy = *this;
    // Dropping the provider makes provider() answer "cpu" at its first test, and dropping the word
    // check makes needsWordCheck false; cpuReason_ then makes usesGpu refuse.
    copy.executionProvider_.reset();
    copy.wordCheck_.reset();
    copy.cpuReason_ = std::move(reason);
    return copy;
}

GpuPolicy GpuPolicy::forModel(const ModelCatalog::Entry& entry) const {
    return entry.runsOnGpuProvider ? *this : keptOnCpu(noGpuProvider(entry.backendID));
}

GpuPolicy GpuPolicy::running(std::string module) const {
    GpuPolicy copy = *this;
    copy.module_ = std::move(module);
    return copy;
}

void GpuPolicy::logCpuRun(const std::string& reason) const {
    // Asks memory_ on every call and stays silent on a computer without a GPU, where a CPU run
    // needs no explanation.
    if (memory_()) KavriLog::info("inference", reason + ": the run goes on the CPU");
}

bool GpuPolicy::usesGpu(std::uint64_t bytes) const {
    // A kept reason wins before failed_ or memory_ is asked; only logCpuRun's memory probe runs.
    if (cpuReason_) {
        logCpuRun(*cpuReason_);
        return false;
    }
    if (failed_()) {
        KavriLog::info("inference", "the GPU failed before: the run goes on the CPU");
        return false;
    }
    const auto free = memory_();
    if (!free) return false;
    // Equal is enough: 4096 MiB free for a 4096 MiB need uses the GPU.
    if (*free >= bytes) return true;
    KavriLog::info("inference", "the GPU has " + std::to_string(*free / mebibyte) +
                                    " MiB free and the run needs " +
                                    std::to_string(bytes / mebibyte) +
                                    " MiB: the run goes on the CPU");
    return false;
}

std::string GpuPolicy::provider(SherpaWorkload workload, std::int64_t windows) const {
    // With no provider, a kept reason still names why; otherwise the generic text is logged.
    if (!executionProvider_) {
        logCpuRun(cpuReason_.value_or("sherpa-onnx has no GPU provider on this computer"));
        return "cpu";
    }
    if (cpuReason_) {
        logCpuRun(*cpuReason_);
        return "cpu";
    }
    // The provider's own rule (such as too few windows) is asked before free memory.
    if (const auto reason = executionProvider_->cpuRule(workload, windows)) {
        logCpuRun(*reason);
        return "cpu";
    }
    // at throws std::out_of_range when the provider lists no need for this workload.
    const auto& need = executionProvider_->needs().at(workload);
    return usesGpu(need.bytes) ? executionProvider_->name() : "cpu";
}

bool GpuPolicy::needsWordCheck() const {
    // The && chain fixes the order memory, failed, needed and stops at the first no, so the word
    // check function is asked only when the GPU is present and has not failed.
    return wordCheck_ && !cpuReason_ && memory_() && !failed_() && wordCheck_->needed &&
           wordCheck_->needed();
}

void GpuPolicy::recordWordCheck(bool matched) const {
    // Does nothing when there is no word check or it has no record function.
    if (wordCheck_ && wordCheck_->record) wordCheck_->record(matched);
}

void GpuPolicy::recordGpuFailure() const {
    recordFailure_();
}

std::string GpuTakeover::reason(const RuntimeProcessOutcome& outcome) {
    return (outcome.crashed ? "a fault, code " : "code ") + std::to_string(outcome.status);
}

bool GpuTakeover::applies(const std::exception& error,
                          const TranscriptionCancellation* cancellation) {
    // A cancelled job never hands over, whatever the error; without a cancellation object only the
    // error decides.
    if (cancellation != nullptr && cancellation->isCancelled()) return false;
    if (dynamic_cast<const CancellationError*>(&error) != nullptr) return false;
    const auto* backend = dynamic_cast<const CompanionBackendError*>(&error);
    // Any other exception applies, including a CompanionBackendError of another kind such as an
    // inference cancellation.
    return backend == nullptr ||
           backend->kind() != CompanionBackendError::Case::languageNotTranscribed;
}

}  // namespace kavri
