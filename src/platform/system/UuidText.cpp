/*
 * Builds version 4 UUID text from 16 secure random bytes and checks text for the 8-4-4-4-12
 * hexadecimal form.
 */
#include "platform/system/UuidText.hpp"

#include "platform/crypto/SecureRandom.hpp"

namespace kavri {

std::string randomUuidText() {
    auto bytes = secureRandomBytes(16);
    // Sets the high nibble of byte 6 to 4, which becomes text index 14 once hyphens are placed.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // Sets the top two bits of byte 8 to binary 10, so its first digit is 8, 9, A or B.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10: 32 digits plus 4 hyphens make 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

bool isUuidText(std::string_view text) noexcept {
    constexpr std::size_t length = 36;
    if (text.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (hyphenPlace ? c != '-' : !hex) return false;
    }
    return true;
}

}  // namespace kavri
