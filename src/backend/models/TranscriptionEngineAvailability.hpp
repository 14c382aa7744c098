#pragma once
// Whether an engine can run now.

#include <array>
#include <cstddef>
#include <string_view>

namespace kavri {

enum class TranscriptionEngineAvailability { installed, notInstalled, failed };

struct TranscriptionEngineAvailabilities {
    // "installed", "notInstalled" or "failed", as the backend snapshot writes them.
    static constexpr std::string_view rawValue(TranscriptionEngineAvailability value) noexcept {
        constexpr std::array<std::string_view, 3> texts = {"installed", "notInstalled", "failed"};
        return texts[static_cast<std::size_t>(value)];
    }
};

}  // namespace kavri
