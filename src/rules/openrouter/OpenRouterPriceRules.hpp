#pragma once
// For each cloud stage, which OpenRouter model a price is shown for and in which unit the service
// charges it. No amounts. Shared with the phone app.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {

struct OpenRouterPriceRules {
    enum class Unit { audioSecond, audioHour, token };
    static constexpr std::array<Unit, 3> allUnits = {Unit::audioSecond, Unit::audioHour,
                                                     Unit::token};
    // "audioSecond", "audioHour", "token".
    static std::string_view rawValue(Unit unit) noexcept;
    static std::optional<Unit> unitFromRawValue(std::string_view text) noexcept;

    struct Model {
        std::string stage;  // "transcription", "speakers" or "outlines"
        std::string slug;
        Unit unit = Unit::token;

        bool operator==(const Model&) const = default;
    };

    // The priced model of each stage, built once from the stages' model tables.
    static const std::vector<Model>& models();

    // The model whose price to show for a stage and the chosen model name (none: the stage's
    // own); another chosen model is priced per token for "outlines" and not at all otherwise.
    static std::optional<Model> model(std::string_view stage,
                                      const std::optional<std::string>& chosen);
};

}  // namespace kavri
