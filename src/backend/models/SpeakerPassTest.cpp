/*
 * Checks that each speaker pass maps both ways between its enum value, its text and its operation
 * stage, and that other texts and stages map to no pass.
 */
#include "backend/models/SpeakerPass.hpp"

#include <gtest/gtest.h>

namespace kavri {
namespace {

TEST(SpeakerPassTest, TextsAndStagesMapBothWays) {
    struct Case {
        SpeakerPass pass;
        std::string_view text;
        std::string_view stage;
    };
    const Case cases[] = {
        {SpeakerPass::core, "core", "identify_speakers"},
        {SpeakerPass::refined, "refined", "identify_speakers_refined"},
        {SpeakerPass::noiseRemoved, "noise_removed", "identify_speakers_noise_removed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpeakerPasses::rawValue(c.pass), c.text);
        EXPECT_EQ(SpeakerPasses::fromRawValue(c.text), c.pass);
        EXPECT_EQ(PrivateBetaOperationStages::rawValue(SpeakerPasses::stage(c.pass)), c.stage);
        // Goes back through the stage text, so a stage mapped to the wrong pass in speakerPass
        // fails here even when stage(pass) is right.
        EXPECT_EQ(speakerPass(*PrivateBetaOperationStages::fromRawValue(c.stage)), c.pass);
    }
    EXPECT_EQ(SpeakerPasses::allCases[0], SpeakerPass::core);
    EXPECT_EQ(SpeakerPasses::allCases[2], SpeakerPass::noiseRemoved);
}

TEST(SpeakerPassTest, OtherTextsAndStagesHaveNoPass) {
    // Wrong case, the hyphenated module spelling and a trailing space all miss, because matching
    // is exact.
    for (const std::string_view text : {"Core", "noise-removed", "core ", ""}) {
        EXPECT_EQ(SpeakerPasses::fromRawValue(text), std::nullopt) << text;
    }
    int withPass = 0;
    for (const auto stage : PrivateBetaOperationStages::allCases)
        withPass += speakerPass(stage).has_value();
    // Exactly three stages of allCases map to a pass, one per speaker pass.
    EXPECT_EQ(withPass, 3);
    EXPECT_EQ(speakerPass(PrivateBetaOperationStage::transcribe), std::nullopt);
    EXPECT_EQ(speakerPass(PrivateBetaOperationStage::writeOutline), std::nullopt);
}

}  // namespace
}  // namespace kavri
