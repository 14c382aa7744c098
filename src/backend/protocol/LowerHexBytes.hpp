#pragma once
// Reading lower-case hexadecimal text back into the bytes it names.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kavri {

// The bytes of a text of an even number of characters, each 0-9 or a-f, two per byte, high
// digit first; the empty text gives empty bytes. None for anything else (odd length, upper-case
// digits, any other character). Any thread.
std::optional<std::vector<std::uint8_t>> bytesFromLowerHex(std::string_view text);

}  // namespace kavri
