#include "platform/text/Utf8.hpp"

#include <bit>
#include <cstring>

namespace kavri::utf8 {

namespace {

// What a lead byte promises: the sequence length, the payload bits it carries and the range
// the second byte must lie in (narrower after E0, ED, F0 and F4 to refuse overlong forms,
// surrogates and values past U+10FFFF). Length 0 marks a byte that cannot start a sequence.
struct Lead {
    std::size_t length;
    char32_t value;
    unsigned char low, high;
};

Lead leadOf(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, static_cast<char32_t>(lead & 0x1F), 0x80, 0xBF};
    if (lead >= 0xE0 && lead <= 0xEF) {
        return {3, static_cast<char32_t>(lead & 0x0F),
                static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return {4, static_cast<char32_t>(lead & 0x07),
                static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
    }
    return {0, 0, 0, 0};
}

// Decodes from index; answers the scalar (or none) and how many bytes were consumed: the whole
// sequence when well-formed, else the maximal ill-formed subpart (at least one byte).
struct Step {
    std::optional<char32_t> scalar;
    std::size_t consumed;
};

Step step(std::string_view text, std::size_t index) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char first = byte(index);
    if (first < 0x80) return {first, 1};
    const Lead lead = leadOf(first);
    if (lead.length == 0) return {std::nullopt, 1};
    char32_t value = lead.value;
    for (std::size_t i = 1; i < lead.length; ++i) {
        if (index + i >= text.size()) return {std::nullopt, i};
        const unsigned char next = byte(index + i);
        const unsigned char min = i == 1 ? lead.low : 0x80, max = i == 1 ? lead.high : 0xBF;
        if (next < min || next > max) return {std::nullopt, i};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, lead.length};
}

// The length of the well-formed sequence at index (which starts with a byte past ASCII); 0
// when it is ill-formed. step without building the scalar.
std::size_t wellFormedLength(std::string_view text, std::size_t index) {
    const Lead lead = leadOf(static_cast<unsigned char>(text[index]));
    if (lead.length == 0 || text.size() - index < lead.length) return 0;
    const auto second = static_cast<unsigned char>(text[index + 1]);
    if (second < lead.low || second > lead.high) return 0;
    for (std::size_t i = 2; i < lead.length; ++i) {
        if ((static_cast<unsigned char>(text[index + i]) & 0xC0) != 0x80) return 0;
    }
    return lead.length;
}

}  // namespace

std::optional<char32_t> decodeNext(std::string_view text, std::size_t& index) {
    if (index >= text.size()) return std::nullopt;
    const Step decoded = step(text, index);
    if (decoded.scalar) index += decoded.consumed;
    return decoded.scalar;
}

bool isValid(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        // Runs of ASCII, the common case, 32 bytes at a time, then eight.
        for (std::uint64_t words[4]; index + sizeof words <= text.size(); index += sizeof words) {
            std::memcpy(words, text.data() + index, sizeof words);
            if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) != 0) break;
        }
        for (std::uint64_t word; index + 8 <= text.size(); index += 8) {
            std::memcpy(&word, text.data() + index, 8);
            if (const std::uint64_t high = word & 0x8080808080808080ULL; high != 0) {
                // The first byte in memory is the lowest on this little-endian processor.
                if constexpr (std::endian::native == std::endian::little) {
                    index += static_cast<std::size_t>(std::countr_zero(high)) / 8;
                }
                break;
            }
        }
        if (index == text.size()) break;
        const auto c = static_cast<unsigned char>(text[index]);
        if (c < 0x80) {
            ++index;
            continue;
        }
        const std::size_t length = wellFormedLength(text, index);
        if (length == 0) return false;
        index += length;
    }
    return true;
}

char32_t decodeReplacing(std::string_view text, std::size_t& index) {
    if (index >= text.size()) return replacementCharacter;
    const Step decoded = step(text, index);
    index += decoded.consumed;
    return decoded.scalar.value_or(replacementCharacter);
}

std::string repaired(std::string_view text) {
    if (isValid(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t index = 0;
    while (index < text.size()) append(out, decodeReplacing(text, index));
    return out;
}

std::u32string scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) out += decodeReplacing(text, index);
    return out;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace kavri::utf8
