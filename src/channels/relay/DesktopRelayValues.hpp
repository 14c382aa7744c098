#pragma once
// How values that plain JSON cannot carry travel inside relay JSON: bytes (the Json binary kind)
// as {"$bytes": standard base64}, every double as {"$double": number}, or as the text "-0",
// "Infinity", "-Infinity" or "NaN"; an absent value as null. Integers, booleans and text travel
// unchanged. Only a top-level null decodes to absent; a null inside stays the null marker.

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/json/Json.hpp"

namespace kavri {

struct DesktopRelayValues {
    // The relay form of a value (null for an absent one). Never throws but for lack of memory.
    // Any thread.
    static Json encode(const Json& value);
    static Json encode(const std::optional<Json>& value);
    // The value a relay form stands for (absent for null). Recurses once per level: the values
    // of received frames nest at most DesktopRelayFrames::maximumDepth deep. Never throws but
    // for lack of memory. Any thread.
    static std::optional<Json> decode(const Json& value);
    static std::optional<Json> decode(const std::optional<Json>& value);
};

}  // namespace kavri
