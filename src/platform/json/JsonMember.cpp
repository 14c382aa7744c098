/*
 * Finds one object member without throwing; unlike JsonFieldReader's optional lookup, a member
 * holding null comes back as a pointer to that null value.
 */
#include "platform/json/JsonMember.hpp"

#include <nlohmann/json.hpp>

namespace kavri {

const Json* member(const Json& value, std::string_view key) noexcept {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

}  // namespace kavri
