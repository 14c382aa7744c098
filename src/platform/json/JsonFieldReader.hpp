#pragma once
// Reads the fields of one JSON object into typed values, failing with a JsonDecodingError at the
// location of the first bad value: a missing required key is keyNotFound, a null required value
// valueNotFound, a value of another type typeMismatch, a number that is not whole or does not
// fit, or a text that no enumeration case has, dataCorrupted. An optional key may be missing or
// null. Keys not asked for are ignored. Any thread; the reader borrows the object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/Json.hpp"
#include "platform/json/JsonDecodingError.hpp"

namespace kavri {

class JsonFieldReader {
  public:
    // path: where object sits in the enclosing document ("" at the top). Throws typeMismatch
    // when object is not an object.
    JsonFieldReader(const Json& object, std::string path);

    std::string requiredText(const char* key) const;
    std::optional<std::string> optionalText(const char* key) const;
    std::int64_t requiredSigned(const char* key) const;
    std::optional<std::int64_t> optionalSigned(const char* key) const;
    std::optional<std::uint64_t> optionalUnsigned(const char* key) const;
    std::optional<bool> optionalBool(const char* key) const;
    // The array under key.
    const Json& requiredArray(const char* key) const;
    // The array under key; nullptr when the key is missing or null.
    const Json* optionalArray(const char* key) const;

    // The case of an enumeration whose raw text the value under key is (typeName names the
    // enumeration in the error).
    template <typename Enumeration>
    Enumeration requiredRaw(
        const char* key, const char* typeName,
        std::optional<Enumeration> (*fromRawValue)(std::string_view) noexcept) const {
        const auto raw = requiredText(key);
        if (const auto parsed = fromRawValue(raw)) return *parsed;
        throw unknownRawValue(pathOf(key), typeName, raw);
    }

    // The coding path of key inside this object.
    std::string pathOf(const char* key) const;

    // The dataCorrupted error for a text at path that no case of the enumeration typeName has.
    static JsonDecodingError unknownRawValue(const std::string& path, const char* typeName,
                                             const std::string& raw);

  private:
    const Json& required(const char* key, const char* typeName) const;
    const Json* optional(const char* key) const;
    std::string text(const Json& value, const char* key) const;

    const Json& object_;
    std::string path_;
};

}  // namespace kavri
