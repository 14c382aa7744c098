#include "channels/launcher/DesktopLauncherLines.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/text/LineEnds.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

DesktopLauncherLines::Failure::Failure(Case kind)
    : KavriError("Failure", "CompanionDesktopChannels.DesktopLauncherLines.Failure",
                 static_cast<int>(kind), "tooLong"),
      kind_(kind) {}

std::vector<std::string> DesktopLauncherLines::append(std::span<const std::uint8_t> chunk) {
    std::vector<std::string> lines;
    while (true) {
        const auto [offset, nonAscii] = lineends::find(chunk);
        bufferedNonAscii_ = bufferedNonAscii_ || nonAscii;
        if (offset == chunk.size()) break;
        lines.push_back(takeLine(textOf(chunk.first(offset))));
        chunk = chunk.subspan(offset + 1);
    }
    buffered_.append(textOf(chunk));
    if (buffered_.size() > maximumLine) throw Failure(Failure::Case::tooLong);
    return lines;
}

// A line that lies whole in the chunk is copied once; one begun in an earlier chunk moves out
// with the buffer, which is made again with room for a line as long.
std::string DesktopLauncherLines::takeLine(std::string_view end) {
    std::string line;
    if (buffered_.empty()) {
        line.assign(end);
    } else {
        buffered_.append(end);
        const std::size_t room = std::min(buffered_.capacity(), maximumLine + 1);
        line = std::exchange(buffered_, {});
        buffered_.reserve(room);
    }
    if (std::exchange(bufferedNonAscii_, false) && !utf8::isValid(line)) {
        line = utf8::repaired(line);
    }
    return line;
}

std::vector<std::uint8_t> DesktopLauncherLines::encode(std::string_view line) {
    std::vector<std::uint8_t> bytes(line.begin(), line.end());
    bytes.push_back('\n');
    return bytes;
}

}  // namespace kavri
