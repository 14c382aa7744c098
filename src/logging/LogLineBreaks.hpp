#pragma once
// Keeps one logged entry on one line: a message or area holding a line break could otherwise
// forge a second line (a fake time, level or "crash" area) when the log is read back or shown.

#include <string>
#include <string_view>

namespace kavri {

struct LogLineBreaks {
    // text with every line break written as an escape: CR "\r", LF "\n", NEL "\u0085", LINE
    // SEPARATOR "\u2028", PARAGRAPH SEPARATOR "\u2029". Other bytes are copied unchanged.
    static std::string escape(std::string_view text);
};

}  // namespace kavri
