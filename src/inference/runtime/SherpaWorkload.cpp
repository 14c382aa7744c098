/*
 * Maps each sherpa workload to its raw text and back.
 */
#include "inference/runtime/SherpaWorkload.hpp"

#include <cstddef>

#include "platform/text/RawValues.hpp"

namespace kavri {

namespace {
// Indexed by the enumerator's value, so this order must follow the declaration order of
// SherpaWorkload and of allCases.
constexpr std::array<std::string_view, 3> workloadRawValues = {"transcription", "speakers",
                                                               "language-identification"};
}  // namespace

std::string_view SherpaWorkloads::rawValue(SherpaWorkload workload) noexcept {
    return workloadRawValues[static_cast<std::size_t>(workload)];
}

std::optional<SherpaWorkload> SherpaWorkloads::fromRawValue(std::string_view text) noexcept {
    return caseWithRawValue(allCases, workloadRawValues, text);
}

}  // namespace kavri
