#pragma once
// The sorts of compute device there are. Travels as its raw value text.

#include <array>
#include <optional>
#include <string_view>

namespace kavri {

// cpu; gpu: a GPU with memory of its own; integratedGpu: a GPU sharing the computer's memory;
// npu: a neural processing unit.
enum class ComputeDeviceKind { cpu, gpu, integratedGpu, npu };

struct ComputeDeviceKinds {
    static constexpr std::array<ComputeDeviceKind, 4> allCases = {
        ComputeDeviceKind::cpu, ComputeDeviceKind::gpu, ComputeDeviceKind::integratedGpu,
        ComputeDeviceKind::npu};

    // The case name ("integratedGpu").
    static std::string_view rawValue(ComputeDeviceKind kind) noexcept;
    // The kind whose raw value equals text exactly; none otherwise.
    static std::optional<ComputeDeviceKind> fromRawValue(std::string_view text) noexcept;
};

}  // namespace kavri
