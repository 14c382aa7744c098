/*
 * Test helpers that read known-answer vector files as JSON from the directory named by the
 * KAVRI_TESTDATA macro and turn their hexadecimal or plain texts into byte vectors.
 */
#pragma once
// Test-only helpers: known-answer vectors stored under testdata/ as JSON with hexadecimal texts.

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavri::testing {

inline nlohmann::json loadVectors(const std::string& relativePath) {
    std::ifstream file(std::string(KAVRI_TESTDATA) + "/" + relativePath);
    // A file that cannot be opened throws rather than yielding an empty document; text that is not
    // JSON throws from nlohmann's parser.
    if (!file) throw std::runtime_error("missing test vectors " + relativePath);
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(text.str());
}

inline std::vector<std::uint8_t> hexBytes(const std::string& text) {
    // An odd length throws before any byte is read; otherwise each pair of digits becomes one
    // byte, read in base 16, so "0aff" gives {0x0a, 0xff}.
    if (text.size() % 2 != 0) throw std::runtime_error("odd hexadecimal text in test vectors");
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

inline std::vector<std::uint8_t> hexBytes(const char* text) { return hexBytes(std::string(text)); }

inline std::vector<std::uint8_t> hexBytes(const nlohmann::json& value) { return hexBytes(value.get<std::string>()); }

// Copies each character as one byte, with no decoding.
inline std::vector<std::uint8_t> textBytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace kavri::testing
