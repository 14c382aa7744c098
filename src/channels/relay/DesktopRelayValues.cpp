/*
 * Converts Json values to and from relay form. encoded walks a value and turns each binary into a
 * one-key "$bytes" object of base64 text and each float into a one-key "$double" object, spelling
 * NaN, the infinities and negative zero as text; other scalars pass through. nested walks back,
 * replacing a one-key "$bytes" or "$double" object whose value reads correctly and rebuilding
 * everything else member by member. The public encode overloads pick copying or moving through
 * encoded's forwarding, and decode turns only a top-level null into absent.
 */
#include "channels/relay/DesktopRelayValues.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/text/Base64.hpp"

namespace kavri {

namespace {

constexpr const char* bytesKey = "$bytes";
constexpr const char* doubleKey = "$double";

Json wrapped(const char* key, Json value) {
    Json object = Json::object();
    object[key] = std::move(value);
    return object;
}

// JSON numbers have no NaN or infinity, and -0 prints as 0, so these become text. The signbit test
// is needed because -0.0 == 0 holds: -0.0 gives {"$double":"-0"} and 2.5 gives {"$double":2.5}.
Json encodedDouble(double number) {
    if (std::isnan(number)) return wrapped(doubleKey, "NaN");
    if (std::isinf(number)) return wrapped(doubleKey, number > 0 ? "Infinity" : "-Infinity");
    if (number == 0 && std::signbit(number)) return wrapped(doubleKey, "-0");
    return wrapped(doubleKey, number);
}

// The relay form of value; an rvalue is taken apart (its texts and containers moved), an lvalue
// copied.
template <typename Value>
Json encoded(Value&& value) {
    // Value is deduced as a non-reference only when an rvalue was passed, so consumed picks moving
    // for the whole walk.
    constexpr bool consumed = !std::is_lvalue_reference_v<Value>;
    // Returns Json&& when consumed and Json& otherwise, so each recursive call copies or moves its
    // element exactly as the top call did.
    const auto pass = [](auto& member) -> decltype(auto) {
        if constexpr (consumed) {
            return std::move(member);
        } else {
            return member;
        }
    };
    switch (value.type()) {
        case Json::value_t::binary:
            // The binary is turned into base64 text whether or not the value is consumed.
            return wrapped(bytesKey, base64Encode(value.get_binary()));
        case Json::value_t::number_float:
            // Only number_float lands here: integers fall to default, so 3 stays 3 while 1.0
            // becomes {"$double":1}.
            return encodedDouble(value.template get<double>());
        case Json::value_t::array: {
            Json array = Json::array();
            auto& elements = array.get_ref<Json::array_t&>();
            elements.reserve(value.size());
            for (auto& element : value) elements.push_back(encoded(pass(element)));
            return array;
        }
        case Json::value_t::object: {
            // Appended in place: the ordered object's own insert would search every earlier key.
            Json object = Json::object();
            auto& entries =
                static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
            entries.reserve(value.size());
            // Keys keep their order, so {"z","a","m"} comes out as z, a, m.
            for (auto& [key, member] : value.items())
                entries.emplace_back(key, encoded(pass(member)));
            return object;
        }
        default:
            return Json(pass(value));  // null, text, integers, booleans
    }
}

// Only the four exact spellings count as text; any other text, a boolean or null gives nullopt,
// and nested then keeps the marker object as it is. Integers are accepted too, so {"$double":4}
// reads as 4.0.
std::optional<double> doubleOf(const Json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
        if (text == "Infinity") return std::numeric_limits<double>::infinity();
        if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
        if (text == "-0") return -0.0;
        return std::nullopt;
    }
    if (value.is_number()) return value.get<double>();
    return std::nullopt;  // booleans and everything else
}

// Non-text and text that base64Decode refuses (for example "AAE") give nullopt, which leaves the
// object undecoded.
std::optional<Json> bytesOf(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    auto bytes = base64Decode(text);
    if (!bytes) return std::nullopt;
    return Json::binary(std::move(*bytes));
}

Json nested(const Json& value) {
    if (value.is_object()) {
        // Only a one-key object can be a marker, so {"$bytes":"AA==","x":…} is rebuilt as a plain
        // object, with "x" still decoded.
        if (value.size() == 1) {
            const auto only = value.begin();
            std::optional<Json> special;
            if (only.key() == bytesKey) special = bytesOf(only.value());
            if (only.key() == doubleKey) {
                if (auto number = doubleOf(only.value())) special = Json(*number);
            }
            // With no special value, the object is rebuilt below, recursing into its member, so
            // {"$double":"four"} comes back unchanged.
            if (special) return std::move(*special);
        }
        Json object = Json::object();
        auto& entries = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
        entries.reserve(value.size());
        for (const auto& [key, member] : value.items()) entries.emplace_back(key, nested(member));
        return object;
    }
    if (value.is_array()) {
        Json array = Json::array();
        auto& elements = array.get_ref<Json::array_t&>();
        elements.reserve(value.size());
        for (const auto& element : value) elements.push_back(nested(element));
        return array;
    }
    // Scalars, nested nulls included, are returned as copies; only decode treats null as absent.
    return value;
}

}  // namespace

Json DesktopRelayValues::encode(const Json& value) {
    return encoded(value);
}

Json DesktopRelayValues::encode(const std::optional<Json>& value) {
    return value ? encoded(*value) : Json(nullptr);
}

Json DesktopRelayValues::encode(Json&& value) {
    return encoded(std::move(value));
}

Json DesktopRelayValues::encode(std::optional<Json>&& value) {
    return value ? encoded(std::move(*value)) : Json(nullptr);
}

// The chars are read as bytes and encoded straight to base64, giving the same text as encoding a
// Json binary of those bytes, with no binary built first.
Json DesktopRelayValues::encodedBytes(std::string_view bytes) {
    return wrapped(
        bytesKey,
        base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

std::optional<Json> DesktopRelayValues::decode(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return nested(value);
}

std::optional<Json> DesktopRelayValues::decode(const std::optional<Json>& value) {
    return value ? decode(*value) : std::nullopt;
}

}  // namespace kavri
