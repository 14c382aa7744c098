/*
 * Writes bytes as lower-case hexadecimal, two digits each, and reads such text back. The reader
 * refuses the whole text on an odd length or on any character outside 0-9 and a-f, upper case
 * included.
 */
#include "platform/text/LowerHex.hpp"

#include <algorithm>

namespace kavri {

namespace {
// The -1 marks any other character, which bytesFromLowerHex turns into a refusal.
int lowerHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::string lowerHex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    // The text is sized count*2 up front and each byte overwrites its two places, e.g. 0x7a
    // becomes "7" then "a".
    std::string text(count * 2, '0');
    for (std::size_t i = 0; i < count; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return text;
}

bool isLowerHex(std::string_view text, std::size_t count) noexcept {
    return text.size() == count && std::all_of(text.begin(), text.end(), isLowerHexDigit);
}

std::optional<std::vector<std::uint8_t>> bytesFromLowerHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = lowerHexValue(text[2 * i]);
        const int low = lowerHexValue(text[2 * i + 1]);
        // One bad digit refuses everything; no partly filled bytes are returned.
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

}  // namespace kavri
