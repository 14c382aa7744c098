#pragma once
// How values that plain JSON cannot carry travel inside relay JSON: bytes (the Json binary kind)
// as {"$bytes": standard base64}, every double as {"$double": number}, or as the text "-0",
// "Infinity", "-Infinity" or "NaN"; an absent value as null. Integers, booleans and text travel
// unchanged. Only a top-level null decodes to absent; a null inside stays the null marker.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "platform/json/Json.hpp"

namespace kavri {

struct DesktopRelayValues {
    // The relay form of a value (null for an absent one). Never throws but for lack of memory.
    // Any thread.
    static Json encode(const Json& value);
    static Json encode(const std::optional<Json>& value);
    // The same, taking the value apart: its texts and containers move into the relay form, so a
    // large text in it is not copied.
    static Json encode(Json&& value);
    static Json encode(std::optional<Json>&& value);
    // The relay form of bytes given as text ({"$bytes": base64}), for a value built in relay form
    // (encode leaves it as it is), so that large bytes need no binary copy first. Never throws
    // but for lack of memory. Any thread.
    static Json encodedBytes(std::string_view bytes);
    // The value a relay form stands for (absent for null). Recurses once per level: the values
    // of received frames nest at most DesktopRelayFrames::maximumDepth deep. Never throws but
    // for lack of memory. Any thread.
    static std::optional<Json> decode(const Json& value);
    static std::optional<Json> decode(const std::optional<Json>& value);
};

}  // namespace kavri
