#pragma once
// One transcript line as the notes model is shown it.

#include <cstdint>
#include <optional>
#include <string>

namespace kavri {

struct OutlineLine {
    std::int64_t ordinal = 0;             // the line's number in its transcript
    std::optional<std::string> speaker;   // the speaker's label as the model should see it
    std::string text;                     // what was said
    std::optional<std::int64_t> startMs;  // from the recording's start
    std::optional<std::int64_t> endMs;

    bool operator==(const OutlineLine&) const = default;
};

}  // namespace kavri
