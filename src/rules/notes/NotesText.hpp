#pragma once
// Small text helpers of the notes rules: trimming, splitting, joining and lower-casing UTF-8 text
// the way the phone app does, so that both sides cut and compare the same bytes.

#include <string>
#include <string_view>
#include <vector>

namespace kavri::notesText {

// The text without Unicode white space (line breaks included) at either end. Any thread.
std::string_view trimWhiteSpace(std::string_view text);
// The text without spaces and tabs at either end.
std::string_view trimSpacesAndTabs(std::string_view text);
// True when the text holds nothing but Unicode white space.
bool isBlank(std::string_view text);

// The pieces between separators, empty pieces kept ("a||b" at "|" gives "a", "", "b").
std::vector<std::string_view> split(std::string_view text, std::string_view separator);
std::string join(const std::vector<std::string>& pieces, std::string_view separator);
std::string join(const std::vector<std::string_view>& pieces, std::string_view separator);

// Full Unicode lower-case mapping, independent of any locale; ill-formed UTF-8 becomes U+FFFD.
std::string lowercased(std::string_view text);

// The text with every ill-formed UTF-8 subpart replaced by U+FFFD; well-formed text unchanged.
std::string wellFormed(std::string text);

}  // namespace kavri::notesText
