#pragma once
// The programming interfaces an engine program can drive a compute device through. Travels as
// its raw value text.

#include <array>
#include <optional>
#include <string_view>

namespace kavri {

enum class ComputeBackend { cpu, metal, cuda, vulkan, openvino };

struct ComputeBackends {
    static constexpr std::array<ComputeBackend, 5> allCases = {
        ComputeBackend::cpu, ComputeBackend::metal, ComputeBackend::cuda, ComputeBackend::vulkan,
        ComputeBackend::openvino};
    // The order in which the accelerator choice tries backends: the processor last.
    static constexpr std::array<ComputeBackend, 5> preference = {
        ComputeBackend::cuda, ComputeBackend::metal, ComputeBackend::vulkan,
        ComputeBackend::openvino, ComputeBackend::cpu};

    // The case name ("openvino").
    static std::string_view rawValue(ComputeBackend backend) noexcept;
    // The backend whose raw value equals text exactly; none otherwise.
    static std::optional<ComputeBackend> fromRawValue(std::string_view text) noexcept;
    // The name shown to people ("OpenVINO", "CUDA").
    static std::string_view plainName(ComputeBackend backend) noexcept;
};

}  // namespace kavri
