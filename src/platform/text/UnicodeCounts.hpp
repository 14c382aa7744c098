#pragma once
// Counts of a UTF-8 text in the units the rules name: Unicode scalars, UTF-16 code units and
// user-perceived characters (extended grapheme clusters, by ICU). Ill-formed input counts each
// maximal ill-formed subpart as one U+FFFD. Texts of 2 GiB or more throw std::length_error.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::unicode {

std::size_t scalarCount(std::string_view text);
std::size_t utf16Count(std::string_view text);
std::size_t graphemeCount(std::string_view text);

// The byte length of the longest prefix of text holding at most maxGraphemes user-perceived
// characters; never splits a character.
std::size_t graphemePrefixBytes(std::string_view text, std::size_t maxGraphemes);

// The user-perceived characters of text, in order, as views into it.
std::vector<std::string_view> graphemes(std::string_view text);

// The text as UTF-16, ill-formed subparts replaced by U+FFFD.
std::u16string toUtf16(std::string_view text);
// UTF-16 back to UTF-8, unpaired surrogates replaced by U+FFFD.
std::string toUtf8(std::u16string_view text);

}  // namespace kavri::unicode
