/*
 * Maps each engine stage to its text, active-backend file name and unknown-backend error through
 * one table indexed by the enum's value, so every lookup and the parse read the same rows.
 */
#include "backend/models/EngineStage.hpp"

#include "platform/text/RawValues.hpp"

namespace kavri {

namespace {

// One stage's facts; the speakers and outlines rows give an unavailable case as their
// unknown-backend error.
struct StageRow {
    std::string_view text;
    std::string_view activeFileName;
    CompanionBackendError::Case unknownBackend;
};

// In the order of EngineStage.
constexpr std::array<StageRow, 3> stageRows = {{
    {"transcription", "active-transcription-backend",
     CompanionBackendError::Case::unknownTranscriptionBackend},
    {"speakers", "active-speaker-backend",
     CompanionBackendError::Case::speakerIdentificationUnavailable},
    {"outlines", "active-outline-backend",
     CompanionBackendError::Case::outlineGenerationUnavailable},
}};

// Indexes by the enum's underlying value, so the rows must stay in EngineStage's order:
// transcription (0) reads the first row, outlines (2) the last.
constexpr const StageRow& row(EngineStage stage) {
    return stageRows[static_cast<std::size_t>(stage)];
}

// The texts alone, in the order of allCases, taken from the table so the parse cannot drift from
// rawValue.
constexpr std::array<std::string_view, 3> stageTexts = {stageRows[0].text, stageRows[1].text,
                                                        stageRows[2].text};

}  // namespace

std::string_view EngineStages::rawValue(EngineStage stage) noexcept {
    return row(stage).text;
}

std::optional<EngineStage> EngineStages::fromRawValue(std::string_view text) noexcept {
    return caseWithRawValue(allCases, stageTexts, text);
}

std::string_view EngineStages::activeFileName(EngineStage stage) noexcept {
    return row(stage).activeFileName;
}

CompanionBackendError EngineStages::unknownBackend(EngineStage stage) {
    return CompanionBackendError(row(stage).unknownBackend);
}

}  // namespace kavri
