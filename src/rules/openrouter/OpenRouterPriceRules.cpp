/*
 * Tells which model each cloud stage is priced for and in which unit, and converts units to and
 * from their stored names. The price list is built once from the transcription, speaker and notes
 * model tables. If a table has the wrong shape, the first call to models() or model() logs an
 * error and aborts the process.
 */
#include "rules/openrouter/OpenRouterPriceRules.hpp"

#include <cstdlib>

#include "logging/KavriLog.hpp"
#include "platform/text/RawValues.hpp"
#include "rules/openrouter/OpenRouterOutlineRules.hpp"
#include "rules/openrouter/OpenRouterSpeakerRules.hpp"
#include "rules/openrouter/OpenRouterTranscriptionRules.hpp"

namespace kavri {

namespace {

using Unit = OpenRouterPriceRules::Unit;

// Indexed by the Unit enum's value, so the order must stay audioSecond, audioHour, token.
constexpr std::array<std::string_view, 3> unitRawValues = {"audioSecond", "audioHour", "token"};

// A table that breaks the one-model rule is a programming error: stop at first use.
[[noreturn]] void misbuilt(const char* table) {
    KavriLog::error("openrouter", std::string("the price table cannot be built from ") + table);
    std::abort();
}

// Exactly one entry is required; an empty table and one with several entries both abort.
const std::string& onlyModel(const std::map<std::string, std::string>& table, const char* name) {
    if (table.size() != 1) misbuilt(name);
    return table.begin()->second;
}

}  // namespace

std::string_view OpenRouterPriceRules::rawValue(Unit unit) noexcept {
    return unitRawValues[static_cast<std::size_t>(unit)];
}

std::optional<Unit> OpenRouterPriceRules::unitFromRawValue(std::string_view text) noexcept {
    // Exact, case-sensitive match, so "AudioHour" gives none.
    return caseWithRawValue(allUnits, unitRawValues, text);
}

const std::vector<OpenRouterPriceRules::Model>& OpenRouterPriceRules::models() {
    static const std::vector<Model> list = [] {
        const auto& notes = OpenRouterOutlineRules::models();
        const auto standard = notes.find(std::string(OpenRouterOutlineRules::standard));
        // The standard notes identifier must be a key of the notes table; its value, the bare
        // slug, is what gets priced.
        if (standard == notes.end()) misbuilt("the notes models");
        return std::vector<Model>{
            {"transcription",
             onlyModel(OpenRouterTranscriptionRules::models(), "the transcription models"),
             Unit::audioSecond},
            {"speakers", onlyModel(OpenRouterSpeakerRules::models(), "the speaker models"),
             Unit::audioHour},
            {"outlines", standard->second, Unit::token},
        };
    }();
    return list;
}

std::optional<OpenRouterPriceRules::Model> OpenRouterPriceRules::model(
    std::string_view stage, const std::optional<std::string>& chosen) {
    for (const auto& entry : models()) {
        if (entry.stage != stage) continue;
        // No choice, or a choice equal to the stage's slug, gives the stage entry itself.
        if (!chosen || *chosen == entry.slug) return entry;
        // Any other outlines model is priced per token under its chosen name, while transcription
        // and speakers price no other model. Stage names match exactly, so "Outlines" or "notes"
        // fall through to none.
        if (stage == "outlines") return Model{entry.stage, *chosen, Unit::token};
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace kavri
