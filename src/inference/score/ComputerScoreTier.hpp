#pragma once
// The verdict a computer score gives, from best to worst.

#include <array>
#include <optional>
#include <string_view>

namespace kavri {

enum class ComputerScoreTier { excellent, good, usable, notRecommended };

struct ComputerScoreTiers {
    static constexpr std::array<ComputerScoreTier, 4> allCases = {
        ComputerScoreTier::excellent, ComputerScoreTier::good, ComputerScoreTier::usable,
        ComputerScoreTier::notRecommended};

    // The tier of a score: at least 80 excellent, 60 good, 40 usable, below that notRecommended.
    static ComputerScoreTier of(int score) noexcept;
    // The case name ("notRecommended").
    static std::string_view rawValue(ComputerScoreTier tier) noexcept;
    // The tier whose raw value equals text exactly; none otherwise.
    static std::optional<ComputerScoreTier> fromRawValue(std::string_view text) noexcept;
    // The name shown to people ("Not recommended").
    static std::string_view displayName(ComputerScoreTier tier) noexcept;
};

}  // namespace kavri
