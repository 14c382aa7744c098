#pragma once
// UTF-8 decoding helpers shared by the readers and writers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::utf8 {

// Decodes the scalar at text[index] and advances index past it. Answers none (index unchanged)
// for an ill-formed sequence: overlong forms, surrogates, values past U+10FFFF, truncation.
std::optional<char32_t> decodeNext(std::string_view text, std::size_t& index);

// True when the whole text is well-formed UTF-8.
bool isValid(std::string_view text);

inline constexpr char32_t replacementCharacter = U'\uFFFD';

// Decodes the scalar at text[index] and advances index past it; an ill-formed sequence gives
// U+FFFD and advances past its maximal ill-formed subpart (so each such subpart is one U+FFFD).
// index must be below text.size().
char32_t decodeReplacing(std::string_view text, std::size_t& index);

// The text as well-formed UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string repaired(std::string_view text);

// The text's Unicode scalars, each maximal ill-formed subpart read as U+FFFD.
std::u32string scalars(std::string_view text);

// Appends the UTF-8 form of a scalar (at most U+10FFFF, not a surrogate) to out.
void append(std::string& out, char32_t scalar);

}  // namespace kavri::utf8
