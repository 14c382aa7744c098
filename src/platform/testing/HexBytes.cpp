/*
 * Turns fixture hexadecimal text into bytes and bytes back into lower-case text.
 */
#include "platform/testing/HexBytes.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/text/LowerHex.hpp"

namespace kavri::testing {

std::vector<std::uint8_t> hexBytes(const std::string& text) {
    // An odd length is refused before any digit is parsed.
    if (text.size() % 2 != 0) throw std::runtime_error("odd hexadecimal text in a fixture");
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each pair of characters is parsed in base 16; for example, "0aFF" gives {0x0A, 0xFF}.
        bytes[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

std::vector<std::uint8_t> hexBytes(const char* text) {
    return hexBytes(std::string(text));
}

// A JSON value must hold a string; its text is parsed as above.
std::vector<std::uint8_t> hexBytes(const Json& value) {
    return hexBytes(value.get<std::string>());
}

std::string hexText(const std::vector<std::uint8_t>& bytes) {
    // Bytes become text through lowerHex, two digits each.
    return lowerHex(bytes.data(), bytes.size());
}

}  // namespace kavri::testing
