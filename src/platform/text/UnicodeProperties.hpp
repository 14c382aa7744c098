#pragma once
// Unicode character properties and case mapping by ICU, as the rules shared with the phone app
// name them. Every function takes a Unicode scalar (or UTF-8 text, ill-formed subparts read as
// U+FFFD) and is safe on any thread.

#include <string>
#include <string_view>

namespace kavri::unicode {

// Binary properties.
bool isWhiteSpace(char32_t c);        // White_Space
bool isQuotationMark(char32_t c);     // Quotation_Mark
bool isSentenceTerminal(char32_t c);  // Sentence_Terminal
bool isLowercase(char32_t c);         // Lowercase
bool isAlphabetic(char32_t c);        // Alphabetic
// Numeric_Type is anything but None (digits, decimals, numerics such as fractions or numerals).
bool hasNumericType(char32_t c);

// General categories.
bool isLetterMarkOrNumber(char32_t c);  // L*, M*, N*
bool isControl(char32_t c);             // Cc
// Opening, closing, initial or final punctuation (Ps, Pe, Pi, Pf).
bool isBracketOrQuotePunctuation(char32_t c);
// The white space and line breaks that texts are trimmed of: space separators (Zs), the tab,
// U+000A to U+000D, U+0085, U+2028 and U+2029.
bool isTrimmedSpace(char32_t c);

// True when the text holds at least one letter, mark or number.
bool containsLetterMarkOrNumber(std::string_view text);
// The text without the trimmed space (isTrimmedSpace) at both ends; well-formed input stays a
// view into the same bytes.
std::string_view trimmedSpace(std::string_view text);

// Full, locale-independent lower-casing (the root locale's rules, so "İ" becomes "i̇").
std::string lowercased(std::string_view text);

}  // namespace kavri::unicode
