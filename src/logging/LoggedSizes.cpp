/*
 * Formats byte counts for log text without a long run of bare digits: as a rounded mebibyte amount
 * or as an exact count grouped by thousands.
 */
#include "logging/LoggedSizes.hpp"

namespace kavri::LoggedSizes {

namespace {

constexpr std::uint64_t mebibyte = 1048576;

std::uint64_t magnitudeOf(std::int64_t count) {
    // Negating in unsigned arithmetic gives the magnitude even for the lowest int64, yielding 2^63
    // where a signed negation would overflow.
    return count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
}

}  // namespace

std::string mebibytes(std::int64_t bytes) {
    const auto magnitude = magnitudeOf(bytes);
    // Tenths of a mebibyte, rounded half up, without overflow for any count.
    const auto tenths =
        magnitude / mebibyte * 10 + (magnitude % mebibyte * 10 + mebibyte / 2) / mebibyte;
    // For 46,250,196: 44 whole mebibytes; the remainder 112,852 gives (1,128,520 + 524,288) /
    // 1,048,576 = 1, so tenths is 441 and the text is "44.1 MiB".
    return std::string(bytes < 0 ? "-" : "") + std::to_string(tenths / 10) + "." +
           std::to_string(tenths % 10) + " MiB";
}

std::string grouped(std::int64_t count) {
    const std::string digits = std::to_string(magnitudeOf(count));
    std::string made = count < 0 ? "-" : "";
    for (std::size_t index = 0; index < digits.size(); ++index) {
        // A comma goes before each digit that has a multiple of three digits after it: for eight
        // digits, before indexes 2 and 5.
        if (index > 0 && (digits.size() - index) % 3 == 0) made += ',';
        made += digits[index];
    }
    return made;
}

}  // namespace kavri::LoggedSizes
