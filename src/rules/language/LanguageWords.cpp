/*
 * Reads the text once, noting whether the last character was a letter, so a blank or hyphen is
 * accepted only right after a letter.
 */
#include "rules/language/LanguageWords.hpp"

namespace kavri {

namespace {

bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool isLanguageWords(std::string_view text) {
    bool afterLetter = false;
    for (const char c : text) {
        if (isAsciiLetter(c)) {
            afterLetter = true;
        } else if ((c == ' ' || c == '-') && afterLetter) {
            afterLetter = false;
        } else {
            return false;
        }
    }
    // An empty text, or one ending in a blank or hyphen, leaves afterLetter false and fails.
    return afterLetter;
}

}  // namespace kavri
