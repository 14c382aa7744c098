/*
 * Decides whether any thermal zone under root has reached a throttling trip point by reading
 * sysfs-style text files. Each thermal_zone folder's temp file is compared with the lowest
 * temperature among its trip points whose type is passive, hot or critical. Files are read as one
 * short line and parsed as whole integers of millidegrees, and anything unreadable or malformed is
 * passed over rather than reported. Directory errors end the iteration quietly through
 * std::error_code.
 */
#include "platform/system/ThermalZones.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

// A temperature or trip type is one short line.
constexpr std::size_t maximumValueBytes = 256;
// Millidegrees Celsius of absolute zero: trip points the kernel leaves unset lie at or below it.
constexpr std::int64_t absoluteZero = -273150;
// The trip types that count toward throttling; any other trip type, such as "active", is ignored.
constexpr std::array<std::string_view, 3> throttlingTrips = {"passive", "hot", "critical"};
constexpr std::string_view zonePrefix = "thermal_zone";
constexpr std::string_view tripPrefix = "trip_point_";
constexpr std::string_view typeSuffix = "_type";

// Strips one trailing newline, so the sysfs form "45000\n" reads as "45000".
std::optional<std::string> lineOf(const std::filesystem::path& file) {
    auto text = WholeFile::read(file, maximumValueBytes, WholeFile::Longer::refuse);
    if (text && !text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

// Only a whole decimal integer is accepted. "45000" gives 45000, while "45000 C", "abc" or an
// empty line give nothing.
std::optional<std::int64_t> millidegrees(const std::filesystem::path& file) {
    const auto text = lineOf(file);
    if (!text) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size() || text->empty()) {
        return std::nullopt;
    }
    return value;
}

bool isThrottling(std::string_view type) {
    for (const auto trip : throttlingTrips) {
        if (type == trip) return true;
    }
    return false;
}

// The lowest throttling trip temperature of a zone folder.
std::optional<std::int64_t> lowestThrottlingTrip(const std::filesystem::path& zone) {
    // An unreadable folder ends the loop at once and leaves lowest empty, so the zone counts as
    // not hot.
    std::optional<std::int64_t> lowest;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(zone, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!name.starts_with(tripPrefix) || !name.ends_with(typeSuffix)) continue;
        const auto type = lineOf(entry->path());
        if (!type || !isThrottling(*type)) continue;
        // Derives the temperature file from the type file: "trip_point_0_type" becomes the stem
        // "trip_point_0", and the temperature is read from "trip_point_0_temp".
        const std::string stem = name.substr(0, name.size() - typeSuffix.size());
        const auto temperature = millidegrees(zone / (stem + "_temp"));
        // A trip whose temperature is unreadable or at or below -273150 is skipped, so an unset
        // trip never makes a zone hot.
        if (!temperature || *temperature <= absoluteZero) continue;
        if (!lowest || *temperature < *lowest) lowest = temperature;
    }
    return lowest;
}

}  // namespace

// Returns at the first hot zone. Zones with an unreadable temp file, or with no usable throttling
// trip, are passed over.
bool ThermalZones::hot(const std::filesystem::path& root) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(root, error), end; !error && entry != end;
         entry.increment(error)) {
        if (!entry->path().filename().string().starts_with(zonePrefix)) continue;
        const auto temperature = millidegrees(entry->path() / "temp");
        if (!temperature) continue;
        const auto trip = lowestThrottlingTrip(entry->path());
        // At the trip itself counts as hot: 85000 against a trip of 85000 returns true.
        if (trip && *temperature >= *trip) return true;
    }
    return false;
}

}  // namespace kavri
