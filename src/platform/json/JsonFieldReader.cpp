/*
 * Reads typed fields out of one JSON object. Every public reader goes through either required,
 * which turns a missing key or a null value into an error, or optional, which turns both into
 * absence, and then checks the value's type and reports a failure at the key's coding path.
 * Numbers pass through wholeNumber and the JsonNumbers conversions, so fractions and out-of-range
 * numbers are told apart from values of another type.
 */
#include "platform/json/JsonFieldReader.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/json/JsonNumbers.hpp"

namespace kavri {

namespace {

// A number that is not whole or does not fit is corrupted data; any other value the wrong type.
template <typename Integer>
Integer wholeNumber(const Json& value, std::optional<Integer> (*convert)(const Json&) noexcept,
                    const std::string& path, const char* typeName) {
    // A text such as "1" is a type mismatch, not corrupted data; only numbers reach convert, where
    // 4.5 or 2^64 read as Int64 gives dataCorrupted.
    if (!value.is_number()) throw JsonDecodingError::typeMismatch(typeName, path);
    if (const auto number = convert(value)) return *number;
    throw JsonDecodingError::dataCorrupted(path,
                                           std::string("the number does not fit in ") + typeName);
}

}  // namespace

// The object is held by reference, so it must outlive the reader; a non-object is refused here,
// before any key is looked up.
JsonFieldReader::JsonFieldReader(const Json& object, std::string path)
    : object_(object), path_(std::move(path)) {
    if (!object_.is_object()) throw JsonDecodingError::typeMismatch("Dictionary", path_);
}

std::string JsonFieldReader::requiredText(const char* key) const {
    return text(required(key, "String"), key);
}

std::optional<std::string> JsonFieldReader::optionalText(const char* key) const {
    const Json* value = optional(key);
    return value ? std::optional(text(*value, key)) : std::nullopt;
}

std::int64_t JsonFieldReader::requiredSigned(const char* key) const {
    // A missing key and a null value both fail inside required, before any number check.
    return wholeNumber(required(key, "Int64"), wholeInt64, pathOf(key), "Int64");
}

std::optional<std::int64_t> JsonFieldReader::optionalSigned(const char* key) const {
    const Json* value = optional(key);
    if (!value) return std::nullopt;
    return wholeNumber(*value, wholeInt64, pathOf(key), "Int");
}

std::optional<std::uint64_t> JsonFieldReader::optionalUnsigned(const char* key) const {
    const Json* value = optional(key);
    if (!value) return std::nullopt;
    return wholeNumber(*value, wholeUInt64, pathOf(key), "UInt64");
}

std::optional<bool> JsonFieldReader::optionalBool(const char* key) const {
    const Json* value = optional(key);
    if (!value) return std::nullopt;
    // Only a JSON boolean is accepted; 0, 1 or "true" is a type mismatch.
    if (!value->is_boolean()) throw JsonDecodingError::typeMismatch("Bool", pathOf(key));
    return value->get<bool>();
}

const Json& JsonFieldReader::requiredArray(const char* key) const {
    const Json& value = required(key, "Array");
    if (!value.is_array()) throw JsonDecodingError::typeMismatch("Array", pathOf(key));
    return value;
}

const Json* JsonFieldReader::optionalArray(const char* key) const {
    const Json* value = optional(key);
    // A missing or null key gives nullptr, but a present value of another type still throws.
    if (value && !value->is_array()) throw JsonDecodingError::typeMismatch("Array", pathOf(key));
    return value;
}

std::string JsonFieldReader::pathOf(const char* key) const {
    return jsonCodingPath(path_, key);
}

JsonDecodingError JsonFieldReader::unknownRawValue(const std::string& path, const char* typeName,
                                                   const std::string& raw) {
    // For the typeName "Mode" and the raw text "fast" the reason reads: no Mode has the raw value
    // "fast".
    return JsonDecodingError::dataCorrupted(
        path, std::string("no ") + typeName + " has the raw value \"" + raw + "\"");
}

const Json& JsonFieldReader::required(const char* key, const char* typeName) const {
    const auto found = object_.find(key);
    // A missing key is reported at the object's own path, since there is no value to point at; a
    // null value is reported at the key's path.
    if (found == object_.end()) throw JsonDecodingError::keyNotFound(key, path_);
    if (found->is_null()) throw JsonDecodingError::valueNotFound(typeName, pathOf(key));
    return *found;
}

const Json* JsonFieldReader::optional(const char* key) const {
    const auto found = object_.find(key);
    // Missing and null are treated alike, so no optional reader tells them apart.
    return found == object_.end() || found->is_null() ? nullptr : &*found;
}

std::string JsonFieldReader::text(const Json& value, const char* key) const {
    if (!value.is_string()) throw JsonDecodingError::typeMismatch("String", pathOf(key));
    return value.get<std::string>();
}

}  // namespace kavri
