/*
 * Maps a score to a tier by fixed thresholds and converts tiers to and from text through two
 * arrays indexed by the enum's order.
 */
#include "inference/score/ComputerScoreTier.hpp"

#include <cstddef>

#include "platform/text/RawValues.hpp"

namespace kavri {

namespace {
// Both arrays must follow the enum's order (excellent, good, usable, notRecommended), because
// lookups index them by the enum cast to a size.
constexpr std::array<std::string_view, 4> rawValues = {"excellent", "good", "usable",
                                                       "notRecommended"};
constexpr std::array<std::string_view, 4> displayNames = {"Excellent", "Good", "Usable",
                                                          "Not recommended"};
}  // namespace

// Thresholds are inclusive: 80 is excellent and 79 is good, and any negative score is
// notRecommended.
ComputerScoreTier ComputerScoreTiers::of(int score) noexcept {
    if (score >= 80) return ComputerScoreTier::excellent;
    if (score >= 60) return ComputerScoreTier::good;
    if (score >= 40) return ComputerScoreTier::usable;
    return ComputerScoreTier::notRecommended;
}

std::string_view ComputerScoreTiers::rawValue(ComputerScoreTier tier) noexcept {
    return rawValues[static_cast<std::size_t>(tier)];
}

std::optional<ComputerScoreTier> ComputerScoreTiers::fromRawValue(std::string_view text) noexcept {
    // Tiers are paired with raw values by position in allCases and rawValues, and only an exact
    // match is accepted.
    return caseWithRawValue(allCases, rawValues, text);
}

std::string_view ComputerScoreTiers::displayName(ComputerScoreTier tier) noexcept {
    return displayNames[static_cast<std::size_t>(tier)];
}

}  // namespace kavri
