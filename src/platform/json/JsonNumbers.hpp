#pragma once
// Whole numbers out of JSON values. A double is checked finite, whole and inside the target range
// before it is converted (converting one outside the range is undefined behaviour).

#include <cstdint>
#include <optional>

#include "platform/json/Json.hpp"

namespace kavri {

// The value as a signed 64-bit integer when it is a number with a whole value in range; none for
// anything else (other types, fractions, non-finite or out-of-range numbers).
std::optional<std::int64_t> wholeInt64(const Json& value) noexcept;
// The same for the unsigned 64-bit range.
std::optional<std::uint64_t> wholeUInt64(const Json& value) noexcept;

}  // namespace kavri
