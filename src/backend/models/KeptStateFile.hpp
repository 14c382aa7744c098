#pragma once
// Reading the small JSON records that programs keep in the state folder, forgivingly: whatever
// cannot be read as a JSON object reads as nothing, never as an error.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/Json.hpp"

namespace kavri::KeptStateFile {

// A kept record larger than this is no usable record and is not read whole.
inline constexpr std::size_t largestFile = 1024 * 1024;

// The bytes of the regular file at path; none when it is missing, unreadable, not a regular file
// or larger than largestFile. Never throws but for lack of memory. Any thread.
std::optional<std::string> bytes(const std::filesystem::path& path);

// The JSON object the bytes hold; none for text that is not JSON or has no object at the top.
// Never throws but for lack of memory. Any thread.
std::optional<Json> object(std::string_view bytes);

// The JSON object the bytes hold when its "schema" is the text schema; none otherwise.
std::optional<Json> objectOfSchema(std::string_view bytes, std::string_view schema);

// The object at key of an object whose every member is an object; none otherwise.
const Json* objectOfObjects(const Json& record, std::string_view key) noexcept;

}  // namespace kavri::KeptStateFile
