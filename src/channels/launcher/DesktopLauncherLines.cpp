#include "channels/launcher/DesktopLauncherLines.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

// Most lines are ASCII; 64 bytes at a time find that out without decoding.
bool isAscii(std::string_view text) {
    constexpr std::uint64_t highBits = 0x8080808080808080ull;
    std::size_t index = 0;
    for (; index + 64 <= text.size(); index += 64) {
        std::uint64_t blocks[8];
        std::memcpy(blocks, text.data() + index, 64);
        std::uint64_t any = 0;
        for (const auto block : blocks) any |= block;
        if ((any & highBits) != 0) return false;
    }
    for (; index < text.size(); ++index) {
        if ((static_cast<unsigned char>(text[index]) & 0x80) != 0) return false;
    }
    return true;
}

void makeValid(std::string& line) {
    if (!isAscii(line) && !utf8::isValid(line)) line = utf8::repaired(line);
}

}  // namespace

DesktopLauncherLines::Failure::Failure(Case kind)
    : KavriError("Failure", "CompanionDesktopChannels.DesktopLauncherLines.Failure",
                 static_cast<int>(kind), "tooLong"),
      kind_(kind) {}

std::vector<std::string> DesktopLauncherLines::append(std::span<const std::uint8_t> chunk) {
    buffered_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t from = searched_;
    while (from < buffered_.size()) {
        const void* found = std::memchr(buffered_.data() + from, '\n', buffered_.size() - from);
        if (found == nullptr) break;
        const auto end =
            static_cast<std::size_t>(static_cast<const char*>(found) - buffered_.data());
        const std::size_t rest = buffered_.size() - end - 1;
        if (start == 0 && rest < end) {
            // A long line that fills the buffer moves out whole; only the short rest is copied.
            std::string after;
            // The next line is likely as long: room for it spares the copies of growing.
            after.reserve(std::min(buffered_.capacity(), maximumLine + 1));
            after.append(buffered_, end + 1);
            buffered_.resize(end);
            lines.push_back(std::exchange(buffered_, std::move(after)));
            from = 0;
            continue;
        }
        lines.emplace_back(buffered_, start, end - start);
        start = end + 1;
        from = start;
    }
    if (start > 0) buffered_.erase(0, start);
    searched_ = buffered_.size();
    if (buffered_.size() > maximumLine) throw Failure(Failure::Case::tooLong);
    for (auto& line : lines) makeValid(line);
    return lines;
}

std::vector<std::uint8_t> DesktopLauncherLines::encode(std::string_view line) {
    std::vector<std::uint8_t> bytes(line.begin(), line.end());
    bytes.push_back('\n');
    return bytes;
}

}  // namespace kavri
