// Reads arbitrary bytes as the launcher's line stream, cut into chunks of a size the input
// chooses: the lines must be those read when the same bytes arrive at once, nothing buffered may
// outgrow the input, and every line read as a request, answer or event must format to a line
// that reads back equal; every word that decodes must encode to a word that decodes equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "channels/launcher/DesktopLauncherLines.hpp"
#include "channels/launcher/DesktopLauncherMessages.hpp"
#include "channels/launcher/DesktopLauncherWord.hpp"

namespace {

using kavri::DesktopLauncherLines;
using Lines = std::vector<std::string>;

std::pair<Lines, bool> readAll(std::span<const std::uint8_t> bytes, std::size_t chunkSize) {
    DesktopLauncherLines reader;
    Lines lines;
    for (std::size_t at = 0; at < bytes.size(); at += chunkSize) {
        try {
            for (auto& line :
                 reader.append(bytes.subspan(at, std::min(chunkSize, bytes.size() - at))))
                lines.push_back(std::move(line));
        } catch (const DesktopLauncherLines::Failure&) {
            return {std::move(lines), true};
        }
        if (reader.buffered().size() > bytes.size()) std::abort();
    }
    return {std::move(lines), false};
}

void checkWords(const std::string& line) {
    for (const auto word : kavri::DesktopLauncherWord::split(line)) {
        const auto text = kavri::DesktopLauncherWord::decode(word);
        if (!text) continue;
        const auto again =
            kavri::DesktopLauncherWord::decode(kavri::DesktopLauncherWord::encode(*text));
        if (again != text) std::abort();
    }
    (void)kavri::DesktopLauncherRequest::firstWord(line);
}

void checkMessages(const std::string& line) {
    if (const auto request = kavri::DesktopLauncherRequest::fromLine(line)) {
        if (kavri::DesktopLauncherRequest::fromLine(request->line()) != request) std::abort();
        (void)request->kind();
    }
    if (const auto message = kavri::DesktopLauncherMessage::fromLine(line)) {
        if (kavri::DesktopLauncherMessage::fromLine(message->line()) != message) std::abort();
        if (const auto* answer = message->answer()) (void)answer->kind();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunkSize = 1 + data[0] % 16;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const auto [chunked, chunkedFailed] = readAll(bytes, chunkSize);
    const auto [whole, wholeFailed] = readAll(bytes, bytes.size() + 1);
    if (!chunkedFailed && !wholeFailed && chunked != whole) std::abort();
    for (const auto& line : chunked) {
        checkWords(line);
        checkMessages(line);
    }
    return 0;
}
