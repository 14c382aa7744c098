/*
 * Turns untrusted answers into a JSON object or whole milliseconds, answering none instead of
 * throwing.
 */
#include "rules/openrouter/OpenRouterAnswers.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace kavri::openRouterAnswers {

std::optional<Json> object(std::string_view answer) {
    // With exceptions off, text that does not parse gives a discarded value instead of throwing.
    Json root = Json::parse(answer.begin(), answer.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    return root;
}

std::optional<std::int64_t> milliseconds(const Json& seconds) {
    if (!seconds.is_number()) return std::nullopt;
    const double rounded = std::round(seconds.get<double>() * 1000);
    // 2^63 is exact as a double while the int64 maximum is not, so values at or above it are
    // rejected before the cast.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(rounded) || rounded < -limit || rounded >= limit) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

}  // namespace kavri::openRouterAnswers
