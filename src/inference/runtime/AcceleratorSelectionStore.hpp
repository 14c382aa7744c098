#pragma once
// The one writer of a state folder's accelerator selection record ("accelerators.json"): it
// chooses each engine's accelerator module and keeps the verdicts of modules' trial runs (a
// crash, the GPU word check's result). Several programs may share the folder: every change
// reads and writes the record while holding the exclusive lock file
// "accelerator-selection.lock", polled for up to 5 s, after which the change goes on without it
// and says so in a warning. Readers take no lock; writes replace the file whole.
//
// A failure verdict keeps its module out of the choice for retryAfter, or until the module's
// files, its device's driver or the application version change. The store keeps nothing in
// memory between calls; copies are independent; any thread. Logs in the area "accelerators".

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/runtime/AcceleratorModule.hpp"
#include "inference/runtime/AcceleratorSelectionRecord.hpp"
#include "inference/runtime/GpuPolicy.hpp"
#include "inference/runtime/SherpaExecutionProvider.hpp"
#include "inference/score/HardwareProbe.hpp"

namespace kavri {

class AcceleratorSelectionStore {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Modules = std::function<std::vector<AcceleratorModule>()>;
    using Choices = AcceleratorSelectionRecord::Choices;

    static constexpr std::string_view lockFileName = "accelerator-selection.lock";
    static constexpr std::chrono::seconds retryAfter{604'800};
    static constexpr std::chrono::seconds lockWait{5};
    static constexpr std::chrono::milliseconds lockRetryInterval{10};

    // appVersion: written into verdicts and compared with theirs; now: the clock of verdict
    // times and their expiry (the system clock when empty).
    AcceleratorSelectionStore(std::filesystem::path stateDirectory,
                              std::optional<std::string> appVersion, Clock now = {});

    std::filesystem::path recordFile() const;

    // Drops the verdicts that no longer apply or whose week has passed, chooses with the
    // remaining failures left out, writes the record and answers the choices. Throws when the
    // folder cannot be prepared or the record cannot be written.
    Choices select(const std::vector<AcceleratorModule>& modules,
                   const std::vector<ComputeDevice>& devices, std::string_view operatingSystem,
                   std::string_view architecture) const;

    // The record when one of the current schema can be read; none otherwise. Never throws but
    // for lack of memory.
    std::optional<AcceleratorSelectionRecord> recorded() const;
    // Whether the record holds any verdict for the module.
    bool hasVerdict(std::string_view module) const;

    // Records a failure verdict of module (replacing any earlier verdict of it), described from
    // the first of modules with its id. Throws when the record cannot be written.
    void markFailed(const std::string& module, const std::vector<AcceleratorModule>& modules,
                    AcceleratorVerdict::Outcome outcome) const;
    // Records the word check's verdict of module unless it already has a verdict; true when
    // recorded. Throws when the record cannot be written.
    bool markChecked(const std::string& module, const std::vector<AcceleratorModule>& modules,
                     bool matched) const;

    // The GPU policy of an engine's choice: none for a processor choice or one without device.
    // Its operations read and write this folder's record when called, ask probe for the free
    // memory of the chosen device, call modules only when a verdict is recorded and swallow
    // write errors.
    std::optional<GpuPolicy> gpuPolicy(
        const AcceleratorChoice& choice, std::shared_ptr<const HardwareProbe> probe,
        Modules modules, std::optional<SherpaExecutionProvider> executionProvider) const;

    // The build digest of a module: SHA-256, as 64 lower-case hexadecimal digits, of one line
    // "path\tsha256\n" per file in ascending path order; the sizes take no part.
    static std::string build(const AcceleratorModule& module);

  private:
    void exclusively(const std::function<void()>& step) const;
    void prepareFolder() const;
    bool stillApplies(const AcceleratorVerdict& verdict,
                      const std::vector<AcceleratorModule>& modules,
                      const std::vector<ComputeDevice>& devices) const;
    Choices selectHolding(const std::vector<AcceleratorModule>& modules,
                          const std::vector<ComputeDevice>& devices,
                          std::string_view operatingSystem, std::string_view architecture) const;
    AcceleratorVerdict verdict(const std::string& module,
                               const std::vector<AcceleratorModule>& modules,
                               AcceleratorVerdict::Outcome outcome) const;
    void record(const AcceleratorVerdict& verdict) const;
    void write(const AcceleratorSelectionRecord& record) const;
    AcceleratorTime now() const;

    std::filesystem::path stateDirectory_;
    std::optional<std::string> appVersion_;
    Clock now_;
};

}  // namespace kavri
