#include "channels/launcher/DesktopLauncherLines.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/text/LineEnds.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

// The bytes searched at a time: well within the nearest cache.
constexpr std::size_t searchPiece = 16'384;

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
    // The bytes are searched a piece at a time; a long line's bytes are buffered piece by piece
    // as soon as they are searched, while they are still in the processor's nearest cache.
    std::size_t start = 0;     // where the line now read begins in the chunk
    std::size_t searched = 0;  // the bytes from start up to here hold no newline
    while (searched < chunk.size()) {
        const auto piece = chunk.subspan(searched, std::min(searchPiece, chunk.size() - searched));
        const auto [offset, nonAscii] = lineends::find(piece);
        bufferedNonAscii_ = bufferedNonAscii_ || nonAscii;
        if (offset == piece.size()) {
            searched += piece.size();
            if (searched - start >= searchPiece) {
                buffer(textOf(chunk.subspan(start, searched - start)));
                start = searched;
            }
            continue;
        }
        lines.push_back(takeLine(textOf(chunk.subspan(start, searched + offset - start))));
        start = searched = searched + offset + 1;
    }
    buffer(textOf(chunk.subspan(start)));
    if (buffered_.size() > maximumLine) throw Failure(Failure::Case::tooLong);
    return lines;
}

// A line that lies whole in the chunk is copied once; one begun in an earlier chunk moves out
// with the buffer, which is made again with room for a line as long when bytes next wait in it.
std::string DesktopLauncherLines::takeLine(std::string_view end) {
    std::string line;
    if (buffered_.empty()) {
        line.assign(end);
    } else {
        buffered_.append(end);
        room_ = std::min(buffered_.capacity(), maximumLine + 1);
        line = std::exchange(buffered_, {});
    }
    if (std::exchange(bufferedNonAscii_, false) && !utf8::isValid(line)) {
        line = utf8::repaired(line);
    }
    return line;
}

// The room is taken only now, not as the last line left: a caller that has let go of that line
// by then lends its memory, still in the processor's cache, to the next one.
void DesktopLauncherLines::buffer(std::string_view bytes) {
    if (buffered_.empty() && room_ > buffered_.capacity()) buffered_.reserve(room_);
    buffered_.append(bytes);
}

std::vector<std::uint8_t> DesktopLauncherLines::encode(std::string_view line) {
    std::vector<std::uint8_t> bytes(line.begin(), line.end());
    bytes.push_back('\n');
    return bytes;
}

}  // namespace kavri
