#pragma once
// The eleven stages an operation can ask for, in their fixed order.

#include <array>
#include <optional>
#include <string_view>

namespace kavri {

enum class PrivateBetaOperationStage {
    transcribe,
    identifySpeakers,
    identifySpeakersRefined,
    identifySpeakersNoiseRemoved,
    copyRecording,
    updateRecording,
    deleteRecording,
    pullChanges,
    fetchRecording,
    writeOutline,
    problemReport,
};

struct PrivateBetaOperationStages {
    static constexpr std::array<PrivateBetaOperationStage, 11> allCases = {
        PrivateBetaOperationStage::transcribe,         PrivateBetaOperationStage::identifySpeakers,
        PrivateBetaOperationStage::identifySpeakersRefined,
        PrivateBetaOperationStage::identifySpeakersNoiseRemoved,
        PrivateBetaOperationStage::copyRecording,      PrivateBetaOperationStage::updateRecording,
        PrivateBetaOperationStage::deleteRecording,    PrivateBetaOperationStage::pullChanges,
        PrivateBetaOperationStage::fetchRecording,     PrivateBetaOperationStage::writeOutline,
        PrivateBetaOperationStage::problemReport,
    };

    // The stage's wire text ("identify_speakers").
    static std::string_view rawValue(PrivateBetaOperationStage stage) noexcept;
    // The stage whose wire text equals text exactly (case-sensitive, no trimming); none otherwise.
    static std::optional<PrivateBetaOperationStage> fromRawValue(std::string_view text) noexcept;
};

}  // namespace kavri
