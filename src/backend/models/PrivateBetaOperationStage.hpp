#pragma once
// The eleven stages an operation can ask for, in their fixed order.

#include <array>
#include <cstdint>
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
        PrivateBetaOperationStage::transcribe,
        PrivateBetaOperationStage::identifySpeakers,
        PrivateBetaOperationStage::identifySpeakersRefined,
        PrivateBetaOperationStage::identifySpeakersNoiseRemoved,
        PrivateBetaOperationStage::copyRecording,
        PrivateBetaOperationStage::updateRecording,
        PrivateBetaOperationStage::deleteRecording,
        PrivateBetaOperationStage::pullChanges,
        PrivateBetaOperationStage::fetchRecording,
        PrivateBetaOperationStage::writeOutline,
        PrivateBetaOperationStage::problemReport,
    };

    // Hz of the audio of the recording-sync stages, and of every other stage.
    static constexpr std::int64_t recordingSampleRateHz = 48'000;
    static constexpr std::int64_t speechSampleRateHz = 16'000;

    // The stage's wire text ("identify_speakers").
    static std::string_view rawValue(PrivateBetaOperationStage stage) noexcept;
    // The stage whose wire text equals text exactly (case-sensitive, no trimming); none otherwise.
    static std::optional<PrivateBetaOperationStage> fromRawValue(std::string_view text) noexcept;

    // Answered by the recordings service program rather than the inference service.
    static bool runsInRecordingsService(PrivateBetaOperationStage stage) noexcept;
    // Keeps a stored recording in step with the phone; such stages use the recording sample rate.
    static bool isRecordingSync(PrivateBetaOperationStage stage) noexcept;
    // The operation carries a sealed recording record.
    static bool carriesRecordingRecord(PrivateBetaOperationStage stage) noexcept;
    // The operation carries sealed audio chunks.
    static bool carriesAudio(PrivateBetaOperationStage stage) noexcept;
    // The stage identifies speakers: it asks for a speaker pass.
    static bool isSpeakerSearch(PrivateBetaOperationStage stage) noexcept;
    // The stage that names the operation's activity: identifySpeakers for every speaker stage,
    // the stage itself otherwise.
    static PrivateBetaOperationStage activityStage(PrivateBetaOperationStage stage) noexcept;
    // Hz of the stage's audio: 48,000 for the recording-sync stages, 16,000 for all others.
    static std::int64_t sampleRateHz(PrivateBetaOperationStage stage) noexcept;
};

}  // namespace kavri
