#include "backend/host/CompanionValidation.hpp"

#include <nlohmann/json.hpp>

namespace kavri {

bool CompanionValidation::isLowerHex(std::string_view text, std::size_t count) noexcept {
    if (text.size() != count) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool isJSONBoolean(const Json* value) noexcept {
    return value != nullptr && value->is_boolean();
}

}  // namespace kavri
