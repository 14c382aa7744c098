#pragma once
// Whole numbers out of JSON values. A double is checked finite, whole and inside the target range
// before it is converted (converting one outside the range is undefined behaviour).

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json/Json.hpp"

namespace kavri {

// The value as a signed 64-bit integer when it is a number with a whole value in range; none for
// anything else (other types, fractions, non-finite or out-of-range numbers).
std::optional<std::int64_t> wholeInt64(const Json& value) noexcept;
// The same for the unsigned 64-bit range.
std::optional<std::uint64_t> wholeUInt64(const Json& value) noexcept;

// The double to keep for a whole-number text outside the 64-bit ranges: its nearest double,
// except that a text just below -2^63 (which rounds to -2^63 itself and would then read as a
// valid integer) keeps the next double down, so that wholeInt64 refuses it like any other.
double outOfRangeWholeNumber(double nearest) noexcept;

// A JSON document read by nlohmann's reader with outOfRangeWholeNumber applied to whole
// numbers outside the 64-bit ranges; the discarded value when the text is not JSON. Throws only
// when memory runs out. Any thread.
Json parseJsonText(std::string_view text);

}  // namespace kavri
