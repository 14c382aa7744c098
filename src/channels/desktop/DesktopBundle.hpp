#pragma once
// An export bundle: named files in order, an optional recording name and the date and time
// words (MS-DOS layout) that the writer stamps on its entries, passed on unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/Json.hpp"

namespace kavri {

struct DesktopBundle {
    struct File {
        std::string name;
        std::vector<std::uint8_t> bytes;
        bool operator==(const File& other) const = default;
    };

    std::vector<File> files;
    std::optional<std::string> recordingName;
    std::uint16_t dosDate = 0;
    std::uint16_t dosTime = 0;

    bool operator==(const DesktopBundle& other) const = default;

    // The bundle of a text-keyed map: "files" a list of maps each with a text "name" and bytes
    // "bytes", "dosDate" and "dosTime" integers 0 to 65,535, "recordingName" taken when text.
    // None when any of that fails, or when there are no files and no recording name. Never
    // throws but for lack of memory. Any thread.
    static std::optional<DesktopBundle> fromArguments(const std::optional<Json>& arguments);

    // {"files": [{"name", "bytes"}…], "dosDate", "dosTime"} and "recordingName" when present.
    Json arguments() const;
};

}  // namespace kavri
