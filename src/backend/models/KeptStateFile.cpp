/*
 * Shared steps for reading kept records, each answering none or null instead of failing so callers
 * can chain them: bytes loads the file up to largestFile, object parses it with a nesting limit
 * and keeps only a top-level object, objectOfSchema also requires a string "schema" member equal
 * to the given text, and objectOfObjects selects a member whose values are all objects.
 */
#include "backend/models/KeptStateFile.hpp"

#include <nlohmann/json.hpp>

#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri::KeptStateFile {

namespace {

// Deeper than any record kept here needs; a deeper text is no record.
constexpr std::size_t maximumDepth = 64;

}  // namespace

std::optional<std::string> bytes(const std::filesystem::path& path) {
    return WholeFile::read(path, largestFile, WholeFile::Longer::refuse);
}

std::optional<Json> object(std::string_view bytes) {
    auto value = JsonReader::plain(bytes, maximumDepth);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

std::optional<Json> objectOfSchema(std::string_view bytes, std::string_view schema) {
    auto record = object(bytes);
    const Json* kept = record ? member(*record, "schema") : nullptr;
    if (kept == nullptr || !kept->is_string() || kept->get_ref<const std::string&>() != schema) {
        return std::nullopt;
    }
    return record;
}

// An empty object at key passes, since the loop finds no member that is not an object.
const Json* objectOfObjects(const Json& record, std::string_view key) noexcept {
    const Json* found = member(record, key);
    if (found == nullptr || !found->is_object()) return nullptr;
    for (const auto& value : *found) {
        if (!value.is_object()) return nullptr;
    }
    return found;
}

}  // namespace kavri::KeptStateFile
