/*
 * Maps each compute backend to its raw value and plain name by indexing fixed tables with the
 * enum's integer value. It also reads a backend back from its raw value.
 */
#include "inference/score/ComputeBackend.hpp"

#include <cstddef>

#include "platform/text/RawValues.hpp"

namespace kavri {

namespace {
// Both tables must list names in the enum's declaration order, because the lookups index them by
// the enum value.
constexpr std::array<std::string_view, 5> backendRawValues = {"cpu", "metal", "cuda", "vulkan",
                                                              "openvino"};
constexpr std::array<std::string_view, 5> backendPlainNames = {"CPU", "Metal", "CUDA", "Vulkan",
                                                               "OpenVINO"};
}  // namespace

std::string_view ComputeBackends::rawValue(ComputeBackend backend) noexcept {
    return backendRawValues[static_cast<std::size_t>(backend)];
}

std::optional<ComputeBackend> ComputeBackends::fromRawValue(std::string_view text) noexcept {
    return caseWithRawValue(allCases, backendRawValues, text);
}

std::string_view ComputeBackends::plainName(ComputeBackend backend) noexcept {
    return backendPlainNames[static_cast<std::size_t>(backend)];
}

}  // namespace kavri
