/*
 * Picks the interface of the default route from a routing table text with a title line and one
 * whitespace-separated line per route, whose destination, flags and mask are hex and metric
 * decimal. A line counts only when those fields parse whole, destination and mask are zero and the
 * up flag is set; the lowest metric wins, and an unreadable table or no such line gives none.
 */
#include "platform/system/DefaultRoute.hpp"

#include <charconv>
#include <cstdint>
#include <sstream>

#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

constexpr unsigned routeUp = 0x1;  // RTF_UP

// The whole text must be hex digits without a prefix: "0003" gives 3, while "0x3" stops at x and
// "" fails, both giving none.
std::optional<std::uint64_t> hexField(const std::string& text) {
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> decimalField(const std::string& text) {
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> DefaultRoute::interfaceName(const std::string& table) {
    // The routing table has a line per route; a bound keeps a strange file from filling memory.
    const auto text = WholeFile::read(table, 4 * 1024 * 1024, WholeFile::Longer::cut);
    if (!text) return std::nullopt;
    std::istringstream file(*text);
    std::string line;
    std::getline(file, line);  // the column titles
    std::optional<std::string> best;
    std::uint64_t bestMetric = 0;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, referenceCount, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> referenceCount >> use >>
              metric >> mask))
            continue;
        const auto destinationValue = hexField(destination);
        const auto flagsValue = hexField(flags);
        const auto maskValue = hexField(mask);
        const auto metricValue = decimalField(metric);
        if (!destinationValue || !flagsValue || !maskValue || !metricValue) continue;
        if (*destinationValue != 0 || *maskValue != 0 || (*flagsValue & routeUp) == 0) continue;
        // Strictly lower, so among equal metrics the first line stays: metrics 600, 100, 100 give
        // the second line's interface.
        if (!best || *metricValue < bestMetric) {
            best = name;
            bestMetric = *metricValue;
        }
    }
    return best;
}

}  // namespace kavri
