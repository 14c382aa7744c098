#pragma once
// The execution provider a sherpa-onnx program is given in place of "cpu" ("cuda", or
// "openvino:" and a configuration file), with what each kind of work needs on it before it pays
// off (free GPU memory and a least number of audio windows), and the rule that keeps a run on
// the CPU. Values; any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/runtime/SherpaWorkload.hpp"
#include "inference/score/ComputeBackend.hpp"

namespace kavri {

struct SherpaWorkloadNeed {
    // The free GPU memory the workload needs.
    std::uint64_t bytes = 0;
    // The least number of audio windows a run must have before the provider pays off.
    std::int64_t minimumWindows = 0;

    bool operator==(const SherpaWorkloadNeed&) const = default;
};

class SherpaExecutionProvider {
  public:
    // The OpenVINO configuration file inside an engine's assembled program folder.
    static constexpr std::string_view openVinoProviderFile = "bin/openvino.config";

    SherpaExecutionProvider(std::string name, std::map<SherpaWorkload, SherpaWorkloadNeed> needs);

    // The provider of backend for the engine assembled in folder, its needs cut to the served
    // workloads when given; none for a backend without one (cpu, metal, vulkan).
    static std::optional<SherpaExecutionProvider> of(
        ComputeBackend backend, const std::filesystem::path& folder,
        const std::optional<std::vector<SherpaWorkload>>& serving = std::nullopt);

    // The provider text up to its first ":" (all of it without one): "openvino" for
    // "openvino:/path".
    static std::string_view shortName(std::string_view provider) noexcept;
    // The phrase of a workload in the CPU rule's reasons.
    static std::string_view phrase(SherpaWorkload workload) noexcept;

    // Why a run of workload over windows audio windows stays on the CPU; none when the provider
    // may be used.
    std::optional<std::string> cpuRule(SherpaWorkload workload, std::int64_t windows) const;

    const std::string& name() const noexcept { return name_; }
    const std::map<SherpaWorkload, SherpaWorkloadNeed>& needs() const noexcept { return needs_; }

    bool operator==(const SherpaExecutionProvider&) const = default;

  private:
    std::string name_;
    std::map<SherpaWorkload, SherpaWorkloadNeed> needs_;
};

}  // namespace kavri
