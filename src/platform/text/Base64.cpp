/*
 * Encodes bytes as standard base64, optionally spelling every "/" as "\/", and decodes padded
 * base64 back to bytes. The appender keeps up to two leftover bytes between add calls. It sends
 * each run of whole 3-byte groups either to writing, which encodes blocks into a stack buffer and
 * appends them, or to counting, which only adds up the length. Escaped output comes from a
 * 4096-entry table of character pairs, so each 24-bit group takes two lookups. finish pads the
 * leftover bytes. The decoder marks every non-alphabet byte 0xFF in a 256-entry table.
 */
#include "platform/text/Base64.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kavri {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t notInAlphabet = 0xFF;

// Every byte starts unmapped; then each of the 64 alphabet characters maps to its position, for
// example 'A' to 0 and '/' to 63.
constexpr std::array<std::uint8_t, 256> decodingTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = notInAlphabet;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}
constexpr auto sextets = decodingTable();

}  // namespace

namespace {

// 63 is the position of "/" in the alphabet.
constexpr std::uint32_t sextetOfSlash = 63;

// Three bytes as one 24-bit number with the first byte highest: 0x01 0x02 0x03 gives 0x010203.
inline std::uint32_t groupOf(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 16) | (std::uint32_t{bytes[1]} << 8) | bytes[2];
}

// The escaped text of 12 bits (two characters, a "/" written as "\/"), as a fixed 4-byte
// store and the length it takes: two stores per group of three bytes.
struct EscapedPair {
    char text[4];
    std::uint8_t length;
};

// Entry bits holds the characters of its high and low 6 bits, with a backslash before each "/".
// Lengths are therefore 2, 3 or 4; bits 4095 is two sextets of 63 and gives "\/\/" with length 4.
constexpr std::array<EscapedPair, 4096> escapedPairTable() {
    std::array<EscapedPair, 4096> table{};
    for (std::uint32_t bits = 0; bits < 4096; ++bits) {
        EscapedPair& pair = table[bits];
        for (const std::uint32_t sextet : {bits >> 6, bits & 63}) {
            if (sextet == sextetOfSlash) pair.text[pair.length++] = '\\';
            pair.text[pair.length++] = alphabet[sextet];
        }
    }
    return table;
}
constexpr auto escapedPairs = escapedPairTable();

}  // namespace

void Base64Appender::addGroups(const std::uint8_t* bytes, std::size_t groups) {
    if (out_ == nullptr) {
        countGroups(bytes, groups);
    } else {
        writeGroups(bytes, groups);
    }
}

void Base64Appender::countGroups(const std::uint8_t* bytes, std::size_t groups) {
    std::size_t slashes = 0;
    if (escaped_) {
        for (std::size_t g = 0; g < groups; ++g, bytes += 3) {
            const std::uint32_t group = groupOf(bytes);
            // A group's text is 4 characters plus one per slash, so the two pair lengths minus 4
            // give that group's slashes.
            slashes += escapedPairs[group >> 12].length + escapedPairs[group & 0xFFF].length - 4;
        }
    }
    length_ += groups * 4 + slashes;
}

void Base64Appender::writeGroups(const std::uint8_t* bytes, std::size_t groups) {
    // Encoded a block at a time into a small buffer, then appended in one piece.
    constexpr std::size_t blockGroups = 1024;
    // memcpy always copies 4 bytes whatever the pair's length, so the last copy of a block can run
    // past the last real character; the 4 spare bytes take it.
    char block[blockGroups * 8 + 4];  // room for the last 4-byte store
    while (groups > 0) {
        const std::size_t count = std::min(groups, blockGroups);
        char* text = block;
        if (escaped_) {
            for (std::size_t g = 0; g < count; ++g, bytes += 3) {
                const std::uint32_t group = groupOf(bytes);
                const EscapedPair& high = escapedPairs[group >> 12];
                std::memcpy(text, high.text, 4);
                // Advancing by the real length lets the next copy overwrite this pair's unused
                // tail bytes.
                text += high.length;
                const EscapedPair& low = escapedPairs[group & 0xFFF];
                std::memcpy(text, low.text, 4);
                text += low.length;
            }
        } else {
            for (std::size_t g = 0; g < count; ++g, bytes += 3, text += 4) {
                const std::uint32_t group = groupOf(bytes);
                text[0] = alphabet[(group >> 18) & 63];
                text[1] = alphabet[(group >> 12) & 63];
                text[2] = alphabet[(group >> 6) & 63];
                text[3] = alphabet[group & 63];
            }
        }
        // Only the range up to text is appended, so the tail bytes of the last copy stay out.
        out_->append(block, text);
        length_ += static_cast<std::size_t>(text - block);
        groups -= count;
    }
}

void Base64Appender::add(std::span<const std::uint8_t> bytes) {
    std::size_t used = 0;
    // Tops up a partial group from the front of the new bytes; with nothing pending this loop does
    // nothing.
    while (pendingCount_ > 0 && pendingCount_ < 3 && used < bytes.size()) {
        pending_[pendingCount_++] = bytes[used++];
    }
    if (pendingCount_ == 3) {
        addGroups(pending_, 1);
        pendingCount_ = 0;
    }
    // If the pending group is still short of 3 here, used already equals the size, so groups is 0
    // and nothing more is taken.
    const std::size_t groups = (bytes.size() - used) / 3;
    addGroups(bytes.data() + used, groups);
    used += groups * 3;
    while (used < bytes.size()) pending_[pendingCount_++] = bytes[used++];
}

void Base64Appender::finish() {
    // With no leftover bytes the text is already complete and no padding is written.
    if (pendingCount_ == 0) return;
    // One leftover byte gives two characters and "==", two give three characters and "=". For
    // example "f" (0x66) makes group 0x660000, sextets 25 and 32, and the text "Zg==".
    const std::uint32_t group =
        (std::uint32_t{pending_[0]} << 16) | (pendingCount_ == 2 ? pending_[1] << 8 : 0);
    const std::uint32_t sextets[2] = {(group >> 18) & 63, (group >> 12) & 63};
    const std::uint32_t third = (group >> 6) & 63;
    char text[8];
    char* end = text;
    const auto put = [&](std::uint32_t sextet) {
        if (escaped_ && sextet == sextetOfSlash) *end++ = '\\';
        *end++ = alphabet[sextet];
    };
    put(sextets[0]);
    put(sextets[1]);
    if (pendingCount_ == 2) {
        put(third);
    } else {
        *end++ = '=';
    }
    *end++ = '=';
    // When only counting, just the length grows.
    if (out_ != nullptr) out_->append(text, end);
    length_ += static_cast<std::size_t>(end - text);
    // Clearing the count makes a repeated finish write nothing.
    pendingCount_ = 0;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    // (n + 2) / 3 * 4 is the exact padded length: 4 bytes give 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    Base64Appender appender(&text, false);
    appender.add(bytes);
    appender.finish();
    return text;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    // Only whole 4-character groups are accepted; an empty text decodes to an empty byte vector.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Padding is read from the last two characters. A "=" anywhere else fails the alphabet check,
    // so "====" and "Z=g=" are refused.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    // A padded last group of "xx==" yields 1 byte and "xxx=" yields 2, so the vector is sized
    // exactly.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 - padding);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* out = bytes.data();
    // Every group but a padded last one: four characters to three bytes, one test for all four
    // (a character outside the alphabet has the table's top bit).
    const std::size_t wholeGroups = text.size() / 4 - (padding > 0 ? 1 : 0);
    for (std::size_t g = 0; g < wholeGroups; ++g, in += 4, out += 3) {
        const std::uint32_t a = sextets[in[0]], b = sextets[in[1]], c = sextets[in[2]],
                            d = sextets[in[3]];
        if (((a | b | c | d) & 0x80) != 0) return std::nullopt;
        const std::uint32_t group = a << 18 | b << 12 | c << 6 | d;
        out[0] = static_cast<std::uint8_t>(group >> 16);
        out[1] = static_cast<std::uint8_t>(group >> 8);
        out[2] = static_cast<std::uint8_t>(group);
    }
    if (padding == 0) return bytes;
    // The padded last group: its characters before the padding must be in the alphabet.
    const std::size_t used = 4 - padding;
    std::uint32_t group = 0;
    // Padding places add zero bits: "Zg==" gives group 0x660000 and the byte 0x66.
    for (std::size_t j = 0; j < 4; ++j) {
        std::uint32_t value = 0;
        if (j < used) {
            value = sextets[in[j]];
            if (value == notInAlphabet) return std::nullopt;
        }
        group = (group << 6) | value;
    }
    out[0] = static_cast<std::uint8_t>(group >> 16);
    // Two used characters carry one byte; three carry two.
    if (used > 2) out[1] = static_cast<std::uint8_t>(group >> 8);
    return bytes;
}

}  // namespace kavri
