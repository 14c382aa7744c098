#pragma once
// UTF-8 decoding helpers shared by the readers and writers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kavri::utf8 {

// Decodes the scalar at text[index] and advances index past it. Answers none (index unchanged)
// for an ill-formed sequence: overlong forms, surrogates, values past U+10FFFF, truncation.
std::optional<char32_t> decodeNext(std::string_view text, std::size_t& index);

// True when the whole text is well-formed UTF-8.
bool isValid(std::string_view text);

}  // namespace kavri::utf8
