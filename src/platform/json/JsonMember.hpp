#pragma once
// Looking up one member of a JSON object without throwing.

#include <string_view>

#include "platform/json/Json.hpp"

namespace kavri {

// The member named key of an object, or nullptr when value is not an object or has no such
// member. Never throws; any thread.
const Json* member(const Json& value, std::string_view key) noexcept;

}  // namespace kavri
