#pragma once
// Reading helpers shared by the readers of the cloud answers, which come from the internet and
// are read without trust.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json/Json.hpp"

namespace kavri::openRouterAnswers {

// The answer as a JSON object, or none when it is not JSON or not an object.
std::optional<Json> object(std::string_view answer);

// A time in seconds as whole milliseconds, rounded to the nearest, halves away from zero; none
// when the value is no number or the milliseconds are not finite or outside signed 64 bits.
std::optional<std::int64_t> milliseconds(const Json& seconds);

}  // namespace kavri::openRouterAnswers
