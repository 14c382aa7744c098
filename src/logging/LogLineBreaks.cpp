/*
 * Rewrites each line-break character of the text as a visible escape and copies every other byte
 * unchanged, so the result holds no line break.
 */
#include "logging/LogLineBreaks.hpp"

namespace kavri {

std::string LogLineBreaks::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const std::string_view rest = text.substr(at);
        if (rest[0] == '\n') {
            out += "\\n";
        } else if (rest[0] == '\r') {
            out += "\\r";
        } else if (rest.substr(0, 2) == "\xC2\x85") {
            out += "\\u0085";
            // The index also skips the matched sequence's remaining bytes, so its continuation
            // bytes are not copied after the escape.
            at += 1;
        } else if (rest.substr(0, 3) == "\xE2\x80\xA8") {
            out += "\\u2028";
            at += 2;
        } else if (rest.substr(0, 3) == "\xE2\x80\xA9") {
            out += "\\u2029";
            at += 2;
        } else {
            out += rest[0];
        }
    }
    return out;
}

}  // namespace kavri
