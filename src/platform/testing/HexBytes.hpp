#pragma once
// Test-only: the bytes of the hexadecimal texts that known-answer fixtures are written in.
// Throws std::runtime_error on an odd length or a character that is not a hexadecimal digit.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/Json.hpp"

namespace kavri::testing {

std::vector<std::uint8_t> hexBytes(const std::string& text);
std::vector<std::uint8_t> hexBytes(const char* text);
std::vector<std::uint8_t> hexBytes(const Json& value);

// The lower-case hexadecimal text of bytes, as fixtures write it.
std::string hexText(const std::vector<std::uint8_t>& bytes);

}  // namespace kavri::testing
