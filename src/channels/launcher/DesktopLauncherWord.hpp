#pragma once
// The words of a launcher line. A line is split at every space into words, empty words
// included (two spaces in a row give an empty word; the empty line is one empty word). An
// argument word carries any text: the ASCII letters and digits and "-", "." , "_", "~" stand
// for themselves, every other byte of the text's UTF-8 form is "%" and two upper-case
// hexadecimal digits. Stateless: any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {

struct DesktopLauncherWord {
    // The word that carries text; the empty text gives the empty word.
    static std::string encode(std::string_view text);
    // The text a word carries; none when the word holds another character, a "%" not followed
    // by two hexadecimal digits (either case), or bytes that are not UTF-8.
    static std::optional<std::string> decode(std::string_view word);
    // The line's words, views into line.
    static std::vector<std::string_view> split(std::string_view line);
};

}  // namespace kavri
