#pragma once
// The shape every language name of a transcript takes: ASCII letters, in words joined by single
// blanks or hyphens (the whole text matches ^[A-Za-z]+(?:[ -][A-Za-z]+)*$). A text of that shape
// holds one character per byte. Pure; any thread.

#include <string_view>

namespace kavri {

bool isLanguageWords(std::string_view text);

}  // namespace kavri
