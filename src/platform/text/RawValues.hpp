#pragma once
// Enumerations that travel as text keep their raw values in an array in case order; this finds
// the case back from its text.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kavri {

// The case whose raw value equals text exactly (case-sensitive, no trimming); none otherwise.
template <typename Case, std::size_t N>
constexpr std::optional<Case> caseWithRawValue(const std::array<Case, N>& cases,
                                               const std::array<std::string_view, N>& rawValues,
                                               std::string_view text) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (rawValues[i] == text) return cases[i];
    }
    return std::nullopt;
}

}  // namespace kavri
