/*
 * Tests that every stage's wire text parses back to the same stage and that near-miss texts are
 * refused. They also check that the operation error reports its case position and name, and pin
 * every stage property against a table written out by hand.
 */
#include "backend/models/PrivateBetaOperationStage.hpp"

#include <gtest/gtest.h>

#include "backend/models/PrivateBetaOperationError.hpp"

namespace kavri {
namespace {

// Round-tripping alone cannot catch a misspelt text, since the wrong text would still parse back.
TEST(PrivateBetaOperationStageTest, RawValuesRoundTripExactly) {
    for (const auto stage : PrivateBetaOperationStages::allCases) {
        EXPECT_EQ(
            PrivateBetaOperationStages::fromRawValue(PrivateBetaOperationStages::rawValue(stage)),
            stage);
    }
    // Pins one wire text by its literal value for that reason.
    EXPECT_EQ(PrivateBetaOperationStages::fromRawValue("problem_report"),
              PrivateBetaOperationStage::problemReport);
    // Wrong case, a leading space, a hyphen, an empty text and a trailing newline must all give
    // nullopt, because matching is exact.
    for (const char* text :
         {"Transcribe", " transcribe", "identify-speakers", "", "transcribe\n"}) {
        EXPECT_EQ(PrivateBetaOperationStages::fromRawValue(text), std::nullopt) << text;
    }
}

TEST(PrivateBetaOperationStageTest, ErrorCasesCarryTheirPositionAndName) {
    const auto error = PrivateBetaOperationError::cryptographicFailure();
    // The code is the case's position in Case, so cryptographicFailure, the second case, gives 1.
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.description(), "cryptographicFailure");
    // Equality compares only the case, so two separately built errors are equal.
    EXPECT_EQ(PrivateBetaOperationError::invalidValue(), PrivateBetaOperationError::invalidValue());
}

}  // namespace
}  // namespace kavri

namespace kavri {
namespace {

TEST(PrivateBetaOperationStageTest, PropertiesOfEveryStage) {
    using Stage = PrivateBetaOperationStage;
    using S = PrivateBetaOperationStages;
    struct Row {
        Stage stage;
        bool recordingsService, recordingSync, recordingRecord, audio, speakerSearch;
        Stage activity;
        std::int64_t sampleRateHz;
    };
    // There is one row per stage in enum order, and every expected value is written out rather
    // than derived, so a change to the source table must be mirrored here.
    const Row rows[] = {
        {Stage::transcribe, false, false, false, true, false, Stage::transcribe, 16'000},
        {Stage::identifySpeakers, false, false, false, true, true, Stage::identifySpeakers, 16'000},
        {Stage::identifySpeakersRefined, false, false, false, true, true, Stage::identifySpeakers,
         16'000},
        {Stage::identifySpeakersNoiseRemoved, false, false, false, true, true,
         Stage::identifySpeakers, 16'000},
        {Stage::copyRecording, true, true, true, true, false, Stage::copyRecording, 48'000},
        {Stage::updateRecording, true, true, true, false, false, Stage::updateRecording, 48'000},
        {Stage::deleteRecording, true, true, false, false, false, Stage::deleteRecording, 48'000},
        {Stage::pullChanges, true, true, true, false, false, Stage::pullChanges, 48'000},
        {Stage::fetchRecording, true, true, true, false, false, Stage::fetchRecording, 48'000},
        {Stage::writeOutline, true, false, true, false, false, Stage::writeOutline, 16'000},
        {Stage::problemReport, true, false, false, false, false, Stage::problemReport, 16'000},
    };
    // A stage added to allCases without a row fails here instead of going untested.
    ASSERT_EQ(std::size(rows), S::allCases.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        // Names a failing stage by its wire text.
        SCOPED_TRACE(std::string(S::rawValue(row.stage)));
        // Also proves that allCases lists the stages in the same order as the rows.
        EXPECT_EQ(S::allCases[i], row.stage);
        EXPECT_EQ(S::runsInRecordingsService(row.stage), row.recordingsService);
        EXPECT_EQ(S::isRecordingSync(row.stage), row.recordingSync);
        EXPECT_EQ(S::carriesRecordingRecord(row.stage), row.recordingRecord);
        EXPECT_EQ(S::carriesAudio(row.stage), row.audio);
        EXPECT_EQ(S::isSpeakerSearch(row.stage), row.speakerSearch);
        EXPECT_EQ(S::activityStage(row.stage), row.activity);
        EXPECT_EQ(S::sampleRateHz(row.stage), row.sampleRateHz);
    }
}

}  // namespace
}  // namespace kavri
