#pragma once
// Standard base64 (RFC 4648 section 4: "+", "/", "=" padding, no line breaks).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {

// The padded standard text of bytes, without line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);

// The bytes of a padded standard text; none for any character outside the alphabet (blanks and
// line breaks included), a length that is not a multiple of 4, or misplaced padding. Spare low
// bits of the last character are not checked: compare base64Encode of the result with the text
// to admit only the one canonical spelling.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace kavri
