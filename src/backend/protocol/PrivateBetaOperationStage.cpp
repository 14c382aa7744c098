#include "backend/protocol/PrivateBetaOperationStage.hpp"

namespace kavri {

namespace {
constexpr std::array<std::string_view, 11> rawValues = {
    "transcribe",     "identify_speakers", "identify_speakers_refined", "identify_speakers_noise_removed",
    "copy_recording", "update_recording",  "delete_recording",          "pull_changes",
    "fetch_recording", "write_outline",    "problem_report",
};
}  // namespace

std::string_view PrivateBetaOperationStages::rawValue(PrivateBetaOperationStage stage) noexcept {
    return rawValues[static_cast<std::size_t>(stage)];
}

std::optional<PrivateBetaOperationStage> PrivateBetaOperationStages::fromRawValue(std::string_view text) noexcept {
    for (std::size_t i = 0; i < rawValues.size(); ++i) {
        if (rawValues[i] == text) return allCases[i];
    }
    return std::nullopt;
}

}  // namespace kavri
