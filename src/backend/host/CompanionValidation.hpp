#pragma once
// Text and JSON checks shared by the backend's records.

#include <cstddef>
#include <string_view>

#include "platform/json/Json.hpp"

namespace kavri {

struct CompanionValidation {
    // True exactly when text has count characters, each "0"-"9" or "a"-"f" (capitals fail).
    static bool isLowerHex(std::string_view text, std::size_t count) noexcept;
};

// True exactly when a value is present and is a JSON boolean; the numbers 0 and 1 are not.
bool isJSONBoolean(const Json* value) noexcept;

}  // namespace kavri
