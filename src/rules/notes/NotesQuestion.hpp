#pragma once
// One question put to a notes model.

#include <cstdint>
#include <string>
#include <vector>

namespace kavri {

struct NotesQuestion {
    std::string system;              // the system prompt
    std::vector<std::string> parts;  // the user parts, in order
    bool cacheFirstPart = false;     // whether the engine may cache the first user part
    std::int64_t maxTokens = 0;      // most tokens of the answer

    // The parts joined with a blank line, for an asker that sends one user text.
    std::string user() const;

    bool operator==(const NotesQuestion&) const = default;
};

}  // namespace kavri
