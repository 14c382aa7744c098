#pragma once
// The strict reader of operation JSON and the value rules that every operation record shares.
// The reader refuses what a lenient reader would quietly resolve: empty or oversized input,
// bytes that are not exact UTF-8, a key repeated within one object at any depth (keys compared
// under canonical equivalence), broken escapes, stray or trailing bytes, a top-level scalar.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/json/Json.hpp"

namespace kavri {

struct StrictOperationJSON {
    static constexpr std::size_t maximumBytes = 23'068'764;
    // Deeper nesting is refused; no record of the system comes near it.
    static constexpr std::size_t maximumDepth = 512;

    // The JSON value (an object or an array at the top) of a document. Numbers read as
    // nlohmann's reader would: a non-negative whole number as unsigned, a negative one as signed,
    // anything else (or out of the 64-bit range) as a double; a number beyond the double range
    // is refused. Throws PrivateBetaOperationWireError::invalidMessage for every refusal and
    // nothing else. Any thread.
    static Json decode(std::string_view bytes);
};

struct OperationJSONEquality {
    // True when both values write the same compact, key-sorted JSON; false when either cannot
    // be written. Never throws. Any thread.
    static bool same(const Json& a, const Json& b) noexcept;
};

// The exact-integer rule: a number that is not a boolean and whose double value equals its
// signed 64-bit value (3, 3.0 and 3e0 read as 3, -0 as 0; 3.5, true, "3" and null as none).
// Range is checked before any conversion. Never throws.
std::optional<std::int64_t> operationInt(const Json* value) noexcept;
inline std::optional<std::int64_t> operationInt(const Json& value) noexcept {
    return operationInt(&value);
}
// The wire records' name for the same rule.
inline std::optional<std::int64_t> operationWireInt(const Json* value) noexcept {
    return operationInt(value);
}
inline std::optional<std::int64_t> operationWireInt(const Json& value) noexcept {
    return operationInt(&value);
}

// The bytes of a text holding canonical standard base64 whose length lies within the bounds
// (both included); none for a missing value, a non-text, any other spelling or a length outside.
std::optional<std::vector<std::uint8_t>> canonicalBase64(const Json* value,
                                                         std::size_t minimumBytes,
                                                         std::size_t maximumBytes);

}  // namespace kavri
