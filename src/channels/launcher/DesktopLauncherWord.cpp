/*
 * Implements the word encoding of launcher lines. A compile-time table marks the bytes that stand
 * for themselves. encode turns every other byte into "%" and two upper-case hex digits, and decode
 * reverses that and then requires valid UTF-8. split cuts a line at each space.
 */
#include "channels/launcher/DesktopLauncherWord.hpp"

#include <array>

#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

constexpr std::string_view hexDigits = "0123456789ABCDEF";

// Which bytes stand for themselves in a word.
constexpr std::array<bool, 256> plainBytes = [] {
    std::array<bool, 256> plain{};
    for (int c = 'A'; c <= 'Z'; ++c) plain[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) plain[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) plain[static_cast<std::size_t>(c)] = true;
    for (const char c : std::string_view("-._~")) plain[static_cast<unsigned char>(c)] = true;
    return plain;
}();

// Accepts both cases, so %c3 decodes like %C3. Returns -1 for a non-digit.
int hexValue(char digit) noexcept {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

}  // namespace

std::string DesktopLauncherWord::encode(std::string_view text) {
    std::string word;
    word.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (plainBytes[byte]) {
            word.push_back(c);
        } else {
            word.push_back('%');
            // High nibble first: byte 0x2F gives "%2F".
            word.push_back(hexDigits[byte >> 4]);
            word.push_back(hexDigits[byte & 0x0F]);
        }
    }
    return word;
}

std::optional<std::string> DesktopLauncherWord::decode(std::string_view word) {
    std::string text;
    text.reserve(word.size());
    for (std::size_t index = 0; index < word.size(); ++index) {
        const char c = word[index];
        if (plainBytes[static_cast<unsigned char>(c)]) {
            text.push_back(c);
            continue;
        }
        // A byte that is neither plain nor the start of a full three-character escape refuses the
        // whole word. This covers a raw space, a "+", and a "%" within the last two characters.
        if (c != '%' || word.size() - index < 3) return std::nullopt;
        const int high = hexValue(word[index + 1]);
        const int low = hexValue(word[index + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        text.push_back(static_cast<char>(high << 4 | low));
        // Skips the two hex digits; the loop increment then steps past them.
        index += 2;
    }
    // Checked on the whole result, because well-formed escapes can still form invalid UTF-8, as
    // %FF does.
    if (!utf8::isValid(text)) return std::nullopt;
    return text;
}

std::vector<std::string_view> DesktopLauncherWord::split(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (;;) {
        const auto space = line.find(' ', start);
        if (space == std::string_view::npos) break;
        words.push_back(line.substr(start, space - start));
        start = space + 1;
    }
    // The part after the last space is always added, so a line with n spaces gives n+1 words.
    words.push_back(line.substr(start));
    return words;
}

}  // namespace kavri
