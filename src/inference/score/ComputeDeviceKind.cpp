#include "inference/score/ComputeDeviceKind.hpp"

#include <cstddef>

namespace kavri {

namespace {
constexpr std::array<std::string_view, 4> kindRawValues = {"cpu", "gpu", "integratedGpu", "npu"};
}  // namespace

std::string_view ComputeDeviceKinds::rawValue(ComputeDeviceKind kind) noexcept {
    return kindRawValues[static_cast<std::size_t>(kind)];
}

std::optional<ComputeDeviceKind> ComputeDeviceKinds::fromRawValue(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kindRawValues.size(); ++i) {
        if (kindRawValues[i] == text) return allCases[i];
    }
    return std::nullopt;
}

}  // namespace kavri
