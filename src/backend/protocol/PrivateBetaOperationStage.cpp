/*
 * Maps each operation stage to its wire text and back, and sorts stages into groups by their
 * position in the enum. rawValues is indexed by the enumerator's position, so its order must match
 * the enum's declaration. The range predicates (runsInRecordingsService, isRecordingSync) compare
 * enumerators directly and also depend on that order. The speaker-search stages are decided by
 * speakerPass, and carriesAudio, activityStage and sampleRateHz build on these groups.
 */
#include "backend/protocol/PrivateBetaOperationStage.hpp"

#include "backend/models/SpeakerPass.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"
#include "platform/text/RawValues.hpp"

namespace kavri {

namespace {
// Position i holds the wire text of the enumerator at position i, so the size of 11 and the order
// both follow the enum.
constexpr std::array<std::string_view, 11> rawValues = {
    "transcribe",
    "identify_speakers",
    "identify_speakers_refined",
    "identify_speakers_noise_removed",
    "copy_recording",
    "update_recording",
    "delete_recording",
    "pull_changes",
    "fetch_recording",
    "write_outline",
    "problem_report",
};
}  // namespace

std::string_view PrivateBetaOperationStages::rawValue(PrivateBetaOperationStage stage) noexcept {
    // The enumerator's value is the index: identifySpeakersRefined is 2, so its wire text is
    // "identify_speakers_refined".
    return rawValues[static_cast<std::size_t>(stage)];
}

std::optional<PrivateBetaOperationStage> PrivateBetaOperationStages::fromRawValue(
    std::string_view text) noexcept {
    // allCases and rawValues share one order, so a text matched in rawValues gives the stage at
    // the same position; the test shows matching is exact, with no case folding and no trimming.
    return caseWithRawValue(allCases, rawValues, text);
}

bool PrivateBetaOperationStages::runsInRecordingsService(PrivateBetaOperationStage stage) noexcept {
    // Covers copyRecording and every stage declared after it, problemReport included: seven of the
    // eleven.
    return stage >= PrivateBetaOperationStage::copyRecording;
}

bool PrivateBetaOperationStages::isRecordingSync(PrivateBetaOperationStage stage) noexcept {
    // The five stages from copyRecording through fetchRecording; writeOutline and problemReport
    // fall outside although they run in the recordings service.
    return stage >= PrivateBetaOperationStage::copyRecording &&
           stage <= PrivateBetaOperationStage::fetchRecording;
}

bool PrivateBetaOperationStages::carriesRecordingRecord(PrivateBetaOperationStage stage) noexcept {
    switch (stage) {
        case PrivateBetaOperationStage::copyRecording:
        case PrivateBetaOperationStage::updateRecording:
        case PrivateBetaOperationStage::pullChanges:
        case PrivateBetaOperationStage::fetchRecording:
        case PrivateBetaOperationStage::writeOutline:
            return true;
        default:
            // deleteRecording, the speaker stages, transcribe and problemReport carry no recording
            // record.
            return false;
    }
}

bool PrivateBetaOperationStages::carriesAudio(PrivateBetaOperationStage stage) noexcept {
    return stage == PrivateBetaOperationStage::transcribe || isSpeakerSearch(stage) ||
           stage == PrivateBetaOperationStage::copyRecording;
}

bool PrivateBetaOperationStages::isSpeakerSearch(PrivateBetaOperationStage stage) noexcept {
    return speakerPass(stage).has_value();
}

PrivateBetaOperationStage PrivateBetaOperationStages::activityStage(
    PrivateBetaOperationStage stage) noexcept {
    // Folds every speaker-search variant into identifySpeakers, so all of them report under one
    // stage; any other stage is returned unchanged.
    return isSpeakerSearch(stage) ? PrivateBetaOperationStage::identifySpeakers : stage;
}

std::int64_t PrivateBetaOperationStages::sampleRateHz(PrivateBetaOperationStage stage) noexcept {
    // Only the recording-sync stages use the recording rate; every other stage, writeOutline
    // included, uses the protocol's general rate.
    return isRecordingSync(stage) ? PrivateBetaOperationProtocol::recordingSampleRateHz
                                  : PrivateBetaOperationProtocol::sampleRateHz;
}

}  // namespace kavri
