/*
 * Converts device kinds to and from their raw value text by indexing the table with the enum's
 * integer value.
 */
#include "inference/score/ComputeDeviceKind.hpp"

#include <cstddef>

#include "platform/text/RawValues.hpp"

namespace kavri {

namespace {
// Must follow the enum's declaration order.
constexpr std::array<std::string_view, 4> kindRawValues = {"cpu", "gpu", "integratedGpu", "npu"};
}  // namespace

std::string_view ComputeDeviceKinds::rawValue(ComputeDeviceKind kind) noexcept {
    return kindRawValues[static_cast<std::size_t>(kind)];
}

std::optional<ComputeDeviceKind> ComputeDeviceKinds::fromRawValue(std::string_view text) noexcept {
    return caseWithRawValue(allCases, kindRawValues, text);
}

}  // namespace kavri
