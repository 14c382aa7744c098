#include "platform/text/EngineOutputLines.hpp"

#include <cstddef>

#include "platform/text/UnicodeProperties.hpp"

namespace kavri::unicode {
namespace {

// The byte length of the newline that starts at text[index], or 0. The multi-byte newlines
// begin with a lead byte, which never continues another sequence, so matching bytes suffices.
std::size_t newlineLength(std::string_view text, std::size_t index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte >= 0x0A && byte <= 0x0D) return 1;
    const std::string_view rest = text.substr(index);
    if (rest.starts_with("\xC2\x85")) return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

void keepTrimmed(std::vector<std::string_view>& lines, std::string_view line) {
    // The line holds no newline any more, so the trimmed space left is horizontal space.
    const std::string_view trimmed = trimmedSpace(line);
    if (!trimmed.empty()) lines.push_back(trimmed);
}

}  // namespace

std::vector<std::string_view> engineOutputLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0, index = 0;
    while (index < text.size()) {
        const std::size_t length = newlineLength(text, index);
        if (length == 0) {
            ++index;
            continue;
        }
        keepTrimmed(lines, text.substr(start, index - start));
        index += length;
        start = index;
    }
    keepTrimmed(lines, text.substr(start));
    return lines;
}

}  // namespace kavri::unicode
