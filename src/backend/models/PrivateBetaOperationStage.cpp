/*
 * Answers every question about a stage from one compile-time table whose rows follow the enum's
 * order, so each lookup uses the stage's enum value as an index. The wire texts are copied out of
 * that table into an array of their own at compile time, so that fromRawValue can pair them
 * position by position with allCases. Speaker search, the activity stage and the sample rate are
 * not stored; they are derived from other answers.
 */
#include "backend/models/PrivateBetaOperationStage.hpp"

#include "backend/models/SpeakerPass.hpp"
#include "platform/text/RawValues.hpp"

namespace kavri {

namespace {
// What each stage is, in the order of the cases: the one place its properties are written.
struct StageProperties {
    // The wire text, which fromRawValue matches exactly.
    std::string_view rawValue;
    bool runsInRecordingsService;
    bool isRecordingSync;
    bool carriesRecordingRecord;
    bool carriesAudio;
};

// Row i must describe the stage whose enum value is i, because propertiesOf and rawValue index by
// that value; a stage added in a different place here than in the enum and allCases shifts every
// answer.
constexpr std::array<StageProperties, 11> stageTable = {{
    {"transcribe", false, false, false, true},
    {"identify_speakers", false, false, false, true},
    {"identify_speakers_refined", false, false, false, true},
    {"identify_speakers_noise_removed", false, false, false, true},
    {"copy_recording", true, true, true, true},
    {"update_recording", true, true, true, false},
    {"delete_recording", true, true, false, false},
    {"pull_changes", true, true, true, false},
    {"fetch_recording", true, true, true, false},
    {"write_outline", true, false, true, false},
    {"problem_report", true, false, false, false},
}};

// A constexpr lambda fills this, so the texts exist at compile time in the same order as allCases.
constexpr std::array<std::string_view, 11> rawValues = [] {
    std::array<std::string_view, 11> values{};
    for (std::size_t index = 0; index < stageTable.size(); ++index) {
        values[index] = stageTable[index].rawValue;
    }
    return values;
}();

// There is no bounds check: the stage must be one of the eleven cases.
const StageProperties& propertiesOf(PrivateBetaOperationStage stage) noexcept {
    return stageTable[static_cast<std::size_t>(stage)];
}
}  // namespace

std::string_view PrivateBetaOperationStages::rawValue(PrivateBetaOperationStage stage) noexcept {
    return rawValues[static_cast<std::size_t>(stage)];
}

std::optional<PrivateBetaOperationStage> PrivateBetaOperationStages::fromRawValue(
    std::string_view text) noexcept {
    return caseWithRawValue(allCases, rawValues, text);
}

bool PrivateBetaOperationStages::runsInRecordingsService(PrivateBetaOperationStage stage) noexcept {
    return propertiesOf(stage).runsInRecordingsService;
}

bool PrivateBetaOperationStages::isRecordingSync(PrivateBetaOperationStage stage) noexcept {
    return propertiesOf(stage).isRecordingSync;
}

bool PrivateBetaOperationStages::carriesRecordingRecord(PrivateBetaOperationStage stage) noexcept {
    return propertiesOf(stage).carriesRecordingRecord;
}

bool PrivateBetaOperationStages::carriesAudio(PrivateBetaOperationStage stage) noexcept {
    return propertiesOf(stage).carriesAudio;
}

// This is not a table column; the speaker stages are exactly those for which speakerPass gives a
// value.
bool PrivateBetaOperationStages::isSpeakerSearch(PrivateBetaOperationStage stage) noexcept {
    return speakerPass(stage).has_value();
}

PrivateBetaOperationStage PrivateBetaOperationStages::activityStage(
    PrivateBetaOperationStage stage) noexcept {
    // For example, identifySpeakersRefined gives identifySpeakers, while copyRecording gives
    // copyRecording.
    return isSpeakerSearch(stage) ? PrivateBetaOperationStage::identifySpeakers : stage;
}

std::int64_t PrivateBetaOperationStages::sampleRateHz(PrivateBetaOperationStage stage) noexcept {
    // writeOutline runs in the recordings service but is not a sync stage, so it gets 16,000,
    // while copyRecording gets 48,000.
    return isRecordingSync(stage) ? recordingSampleRateHz : speechSampleRateHz;
}

}  // namespace kavri
