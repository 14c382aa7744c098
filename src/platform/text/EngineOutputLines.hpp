#pragma once
// Splits the text an engine program printed into its lines, the one way every engine reads
// program output: a line ends at any Unicode newline (line feed, vertical tab, form feed,
// carriage return, U+0085, U+2028, U+2029; a carriage return before a line feed is one more
// empty line, which is dropped), each line loses its horizontal white space (tab and space
// separators) at both ends, and the lines that are then empty are dropped. Ill-formed UTF-8 is
// passed through unchanged and never ends a line. Pure; any thread.

#include <string_view>
#include <vector>

namespace kavri::unicode {

// The non-empty trimmed lines of text, in order, as views into text.
std::vector<std::string_view> engineOutputLines(std::string_view text);

}  // namespace kavri::unicode
