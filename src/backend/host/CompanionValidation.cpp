/*
 * Forwards the lower-hex check to the platform helper, and tests a JSON pointer for a boolean
 * value, with null counting as absent.
 */
#include "backend/host/CompanionValidation.hpp"

#include <nlohmann/json.hpp>

#include "platform/text/LowerHex.hpp"

namespace kavri {

bool CompanionValidation::isLowerHex(std::string_view text, std::size_t count) noexcept {
    return kavri::isLowerHex(text, count);
}

bool isJSONBoolean(const Json* value) noexcept {
    return value != nullptr && value->is_boolean();
}

}  // namespace kavri
