#include "platform/text/Base64.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kavri {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t notInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> decodingTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = notInAlphabet;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}
constexpr auto sextets = decodingTable();

}  // namespace

void Base64Appender::put(const char* text, std::size_t count) {
    if (!escaped_) {
        out_.append(text, count);
        return;
    }
    const char* end = text + count;
    while (text < end) {
        const auto* slash = static_cast<const char*>(std::memchr(text, '/', end - text));
        if (slash == nullptr) {
            out_.append(text, end);
            return;
        }
        out_.append(text, slash);
        out_.append("\\/", 2);
        text = slash + 1;
    }
}

void Base64Appender::addGroups(const std::uint8_t* bytes, std::size_t groups) {
    // Encoded a block at a time into a small buffer, then appended in one piece.
    constexpr std::size_t blockGroups = 1024;
    char block[blockGroups * 4];
    while (groups > 0) {
        const std::size_t count = std::min(groups, blockGroups);
        char* text = block;
        for (std::size_t g = 0; g < count; ++g, bytes += 3, text += 4) {
            const std::uint32_t group = (bytes[0] << 16) | (bytes[1] << 8) | bytes[2];
            text[0] = alphabet[(group >> 18) & 63];
            text[1] = alphabet[(group >> 12) & 63];
            text[2] = alphabet[(group >> 6) & 63];
            text[3] = alphabet[group & 63];
        }
        put(block, count * 4);
        groups -= count;
    }
}

void Base64Appender::add(std::span<const std::uint8_t> bytes) {
    std::size_t used = 0;
    while (pendingCount_ > 0 && pendingCount_ < 3 && used < bytes.size()) {
        pending_[pendingCount_++] = bytes[used++];
    }
    if (pendingCount_ == 3) {
        addGroups(pending_, 1);
        pendingCount_ = 0;
    }
    const std::size_t groups = (bytes.size() - used) / 3;
    addGroups(bytes.data() + used, groups);
    used += groups * 3;
    while (used < bytes.size()) pending_[pendingCount_++] = bytes[used++];
}

void Base64Appender::finish() {
    if (pendingCount_ == 0) return;
    const std::uint32_t group = (pending_[0] << 16) | (pendingCount_ == 2 ? pending_[1] << 8 : 0);
    const char text[4] = {alphabet[(group >> 18) & 63], alphabet[(group >> 12) & 63],
                          pendingCount_ == 2 ? alphabet[(group >> 6) & 63] : '=', '='};
    put(text, 4);
    pendingCount_ = 0;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    Base64Appender appender(text, false);
    appender.add(bytes);
    appender.finish();
    return text;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t used = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::uint8_t value = 0;
            if (j < used) {
                value = sextets[static_cast<unsigned char>(text[i + j])];
                if (value == notInAlphabet) return std::nullopt;
            }
            group = (group << 6) | value;
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (used > 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        if (used > 3) bytes.push_back(static_cast<std::uint8_t>(group));
    }
    return bytes;
}

}  // namespace kavri
