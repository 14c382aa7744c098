#pragma once
// The GPU-or-CPU decision of one local engine, asked before every program run: may the run use
// the GPU, and which execution provider a sherpa-onnx program gets. It carries the failure
// record (a GPU run that failed while the CPU run succeeded) and the GPU word check hook. The
// policy stores no state of its own: every changing answer comes from the functions its maker
// supplies, which must be safe to call from any thread. Copies share those functions. Not
// locked; a policy may be used from several threads at once.
//
// GpuTakeover holds the rules for handing a failed GPU run to the CPU.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/models/ModelCatalog.hpp"
#include "inference/runtime/RuntimeProcessRunning.hpp"
#include "inference/runtime/SherpaExecutionProvider.hpp"

namespace kavri {

class TranscriptionCancellation;

class GpuPolicy {
  public:
    using Memory = std::function<std::optional<std::uint64_t>()>;
    using Failed = std::function<bool()>;
    using RecordFailure = std::function<void()>;

    struct WordCheck {
        // The module whose GPU output is checked.
        std::string module;
        // Whether the word check still has to run for the module.
        std::function<bool()> needed;
        // Takes a word check's result (true: the GPU's words matched the CPU's).
        std::function<void(bool matched)> record;
    };

    static constexpr std::string_view noGpuProviderInPackage = "its model declares no GPU provider";

    // memory: the GPU's free bytes, none without a GPU to use; failed: whether the GPU already
    // failed for the module (false when empty); recordFailure records that (nothing when empty).
    GpuPolicy(Memory memory, Failed failed, RecordFailure recordFailure,
              std::optional<SherpaExecutionProvider> executionProvider,
              std::optional<WordCheck> wordCheck, std::string module);

    // Never a GPU: no memory, never failed, no provider, no word check, module "bundled".
    static const GpuPolicy& cpuOnly();
    // packageId + ": its model declares no GPU provider".
    static std::string noGpuProvider(std::string_view packageId);

    // A copy that never uses the GPU, saying why: no provider, no word check, the reason kept.
    GpuPolicy keptOnCpu(std::string reason) const;
    // This policy for a package's model: unchanged when the model declares a GPU provider, else
    // kept on the CPU for noGpuProvider(entry.backendID).
    GpuPolicy forModel(const ModelCatalog::Entry& entry) const;
    // A copy running on module.
    GpuPolicy running(std::string module) const;

    // Whether a run needing bytes of free GPU memory may use the GPU; logs ("inference") why
    // not when there is a GPU to speak of.
    bool usesGpu(std::uint64_t bytes) const;
    // The execution provider text for a sherpa-onnx run of workload over windows audio windows:
    // the provider's name or "cpu". Logs why a run stays on the CPU.
    std::string provider(SherpaWorkload workload, std::int64_t windows) const;
    // Whether the module's GPU words still have to be compared with the CPU's.
    bool needsWordCheck() const;
    void recordWordCheck(bool matched) const;
    void recordGpuFailure() const;

    const std::optional<SherpaExecutionProvider>& executionProvider() const noexcept {
        return executionProvider_;
    }
    const std::string& module() const noexcept { return module_; }
    const std::optional<WordCheck>& wordCheck() const noexcept { return wordCheck_; }
    const std::optional<std::string>& cpuReason() const noexcept { return cpuReason_; }

  private:
    // Logs reason + ": the run goes on the CPU" when there is a GPU to speak of.
    void logCpuRun(const std::string& reason) const;

    std::optional<SherpaExecutionProvider> executionProvider_;
    std::string module_;
    std::optional<WordCheck> wordCheck_;
    Memory memory_;
    Failed failed_;
    RecordFailure recordFailure_;
    std::optional<std::string> cpuReason_;
};

struct GpuTakeover {
    // "a fault, code " + status for a crashed run, else "code " + status.
    static std::string reason(const RuntimeProcessOutcome& outcome);
    // Whether a CPU twin should take over after a GPU engine threw error: not when the job is
    // cancelled, the error is the cancellation error, or the language is not transcribed.
    static bool applies(const std::exception& error, const TranscriptionCancellation* cancellation);
};

}  // namespace kavri
