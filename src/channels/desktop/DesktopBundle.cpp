/*
 * Converts an export bundle to and from its argument map. `fromArguments` checks every field
 * through `word` and `fileOf` and returns none if any check fails, so it never yields a partly
 * filled bundle. `arguments` writes the same keys back, with file contents as binary values, so a
 * valid map survives the round trip apart from keys the reader ignores.
 */
#include "channels/desktop/DesktopBundle.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace kavri {
namespace {

// Accepts only integer JSON numbers. The library stores unsigned and signed integers differently,
// so each kind is range-checked on its own: 65,536 and -1 give none, and so does a double such as
// 1.0.
std::optional<std::uint16_t> word(const Json& map, const char* key) {
    auto found = map.find(key);
    if (found == map.end() || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }
    auto value = found->get<std::int64_t>();
    if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<DesktopBundle::File> fileOf(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    auto name = element.find("name");
    auto bytes = element.find("bytes");
    // Bytes must be a binary value. A list of numbers is refused even when every number would fit
    // in a byte.
    if (name == element.end() || !name->is_string() || bytes == element.end() ||
        !bytes->is_binary())
        return std::nullopt;
    const auto& content = bytes->get_binary();
    return DesktopBundle::File{name->get<std::string>(),
                               std::vector<std::uint8_t>(content.begin(), content.end())};
}

}  // namespace

std::optional<DesktopBundle> DesktopBundle::fromArguments(const std::optional<Json>& arguments) {
    if (!arguments || !arguments->is_object()) return std::nullopt;
    const Json& map = *arguments;
    auto files = map.find("files");
    auto date = word(map, "dosDate");
    auto time = word(map, "dosTime");
    if (files == map.end() || !files->is_array() || !date || !time) return std::nullopt;
    DesktopBundle bundle;
    bundle.dosDate = *date;
    bundle.dosTime = *time;
    for (const auto& element : *files) {
        auto file = fileOf(element);
        // A single malformed element refuses the whole bundle, not just that file.
        if (!file) return std::nullopt;
        bundle.files.push_back(std::move(*file));
    }
    auto name = map.find("recordingName");
    // A recording name that is not text is dropped rather than refused.
    if (name != map.end() && name->is_string()) bundle.recordingName = name->get<std::string>();
    // An empty file list is allowed only when a recording name is present.
    if (bundle.files.empty() && !bundle.recordingName) return std::nullopt;
    return bundle;
}

Json DesktopBundle::arguments() const {
    Json list = Json::array();
    for (const auto& file : files)
        list.push_back(Json::object({{"name", file.name}, {"bytes", Json::binary(file.bytes)}}));
    Json map =
        Json::object({{"files", std::move(list)}, {"dosDate", dosDate}, {"dosTime", dosTime}});
    // The key is written only when a name is present, so a bundle read without one writes the same
    // map back.
    if (recordingName) map["recordingName"] = *recordingName;
    return map;
}

}  // namespace kavri
