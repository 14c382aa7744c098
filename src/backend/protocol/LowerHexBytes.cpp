/*
 * Decodes lower-case hexadecimal text into bytes, two digits per byte, refusing odd lengths and
 * any character outside 0-9 and a-f.
 */
#include "backend/protocol/LowerHexBytes.hpp"

namespace kavri {

namespace {
int lowerHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> bytesFromLowerHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = lowerHexDigit(text[2 * i]);
        const int low = lowerHexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example "3f" gives high 3 and low 15, so the byte is 0x3F (63); a bad digit anywhere
        // returns none and no partial bytes.
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

}  // namespace kavri
