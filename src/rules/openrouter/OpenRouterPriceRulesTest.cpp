/*
 * Checks that the price list holds one model per stage, taken from the stage tables, and that unit
 * names round-trip and are case-sensitive. It also checks which model model() prices for each
 * stage and choice.
 */
#include "rules/openrouter/OpenRouterPriceRules.hpp"

#include <gtest/gtest.h>

namespace kavri::openrouterpricerulestest {
namespace {

using Rules = OpenRouterPriceRules;
using Unit = Rules::Unit;
using Model = Rules::Model;

TEST(OpenRouterPriceRulesTest, OneModelPerStageFromTheStageTables) {
    EXPECT_EQ(Rules::models(),
              (std::vector<Model>{{"transcription", "openai/whisper-large-v3", Unit::audioSecond},
                                  {"speakers", "microsoft/mai-transcribe-2", Unit::audioHour},
                                  {"outlines", "anthropic/claude-haiku-5.5", Unit::token}}));
    // Every unit must survive rawValue followed by unitFromRawValue, which catches a raw-value
    // table out of step with the enum.
    for (const Unit unit : Rules::allUnits) {
        EXPECT_EQ(Rules::unitFromRawValue(Rules::rawValue(unit)), unit);
    }
    EXPECT_EQ(Rules::rawValue(Unit::audioSecond), "audioSecond");
    EXPECT_EQ(Rules::unitFromRawValue("AudioHour"), std::nullopt);
}

TEST(OpenRouterPriceRulesTest, ModelToPrice) {
    // Rows cover no choice and the stage's own model, a different model for the stages that allow
    // none, any model for outlines, and stage names that are unknown or differ in case.
    const struct {
        std::string stage;
        std::optional<std::string> chosen;
        std::optional<Model> expected;
    } rows[] = {
        {"transcription", std::nullopt,
         Model{"transcription", "openai/whisper-large-v3", Unit::audioSecond}},
        {"transcription", "openai/whisper-large-v3",
         Model{"transcription", "openai/whisper-large-v3", Unit::audioSecond}},
        {"transcription", "openai/whisper-1", std::nullopt},
        {"speakers", std::nullopt,
         Model{"speakers", "microsoft/mai-transcribe-2", Unit::audioHour}},
        {"speakers", "x-ai/grok-4.7", std::nullopt},
        {"outlines", "x-ai/grok-4.7", Model{"outlines", "x-ai/grok-4.7", Unit::token}},
        {"outlines", std::nullopt, Model{"outlines", "anthropic/claude-haiku-5.5", Unit::token}},
        {"notes", std::nullopt, std::nullopt},
        {"Outlines", "x-ai/grok-4.7", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Rules::model(row.stage, row.chosen), row.expected) << row.stage;
    }
}

}  // namespace
}  // namespace kavri::openrouterpricerulestest
