#pragma once
// Notes as written for one recording, with what the answer checks found.

#include <optional>
#include <string>
#include <vector>

#include "rules/transcript/TranscriptionEngineDevice.hpp"

namespace kavri {

struct GeneratedOutline {
    std::string markdown;        // the notes as kept
    bool formatWarning = false;  // the kept notes failed every attempt's checks
    std::optional<TranscriptionEngineDevice> device;  // where the engine ran, set by the engine
    std::vector<std::string> failures;                // each failed attempt's reason, in order

    // A copy with `device` replaced.
    GeneratedOutline ranOn(std::optional<TranscriptionEngineDevice> where) const;
    // A short suffix for the log line that reports written notes: "", ", retried (attempt 1:
    // cut)", ", format warning" or ", format warning (attempt 1: ...; attempt 2: ...)".
    std::string checksNote() const;

    bool operator==(const GeneratedOutline&) const = default;
};

}  // namespace kavri
