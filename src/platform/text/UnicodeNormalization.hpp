#pragma once
// Unicode canonical equivalence (ICU): two texts are canonically equivalent exactly when their
// NFC forms are equal.

#include <string>
#include <string_view>

namespace kavri::unicode {

// The NFC form of a well-formed UTF-8 text. Throws std::length_error past 2^31 bytes. Any thread.
std::string nfc(std::string_view text);

}  // namespace kavri::unicode
