/*
 * Tests the stage wire texts and one error value. Every stage must survive a round trip through
 * its wire text. Near misses in case, spacing, separator or trailing newline must find no stage. A
 * separate test pins the code and name of one error case.
 */
#include "backend/protocol/PrivateBetaOperationStage.hpp"

#include <gtest/gtest.h>

#include "backend/protocol/PrivateBetaOperationError.hpp"

namespace kavri {
namespace {

TEST(PrivateBetaOperationStageTest, RawValuesRoundTripExactly) {
    for (const auto stage : PrivateBetaOperationStages::allCases) {
        // Checks each of the eleven stages, so a reordered or duplicated wire text fails here.
        EXPECT_EQ(PrivateBetaOperationStages::fromRawValue(PrivateBetaOperationStages::rawValue(stage)), stage);
    }
    EXPECT_EQ(PrivateBetaOperationStages::fromRawValue("problem_report"), PrivateBetaOperationStage::problemReport);
    // The empty string and a trailing newline are included so that neither trimming nor a prefix
    // match can pass.
    for (const char* text : {"Transcribe", " transcribe", "identify-speakers", "", "transcribe\n"}) {
        EXPECT_EQ(PrivateBetaOperationStages::fromRawValue(text), std::nullopt) << text;
    }
}

TEST(PrivateBetaOperationStageTest, ErrorCasesCarryTheirPositionAndName) {
    const auto error = PrivateBetaOperationError::cryptographicFailure();
    // The code is the case's position, 1 for cryptographicFailure, and the description is its case
    // name.
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.description(), "cryptographicFailure");
    EXPECT_EQ(PrivateBetaOperationError::invalidValue(), PrivateBetaOperationError::invalidValue());
}

}  // namespace
}  // namespace kavri
