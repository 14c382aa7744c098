#pragma once
// Lower-case hexadecimal text: the one writer and reader of it (digests, identifiers, keys).
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {

// Two digits per byte, high digit first, "0"-"9" and "a"-"f".
std::string lowerHex(const std::uint8_t* bytes, std::size_t count);

// True exactly for "0"-"9" and "a"-"f".
constexpr bool isLowerHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// True exactly when text has count characters, each a lower-case hexadecimal digit.
bool isLowerHex(std::string_view text, std::size_t count) noexcept;

// The bytes of a text of an even number of characters, each 0-9 or a-f, two per byte, high
// digit first; the empty text gives empty bytes. None for anything else (odd length, upper-case
// digits, any other character).
std::optional<std::vector<std::uint8_t>> bytesFromLowerHex(std::string_view text);

}  // namespace kavri
