#include "channels/relay/DesktopRelayFrames.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"

namespace kavri {

namespace {

constexpr std::size_t lengthBytes = 4;

const char* caseName(DesktopRelayFrames::Failure::Case kind) {
    return kind == DesktopRelayFrames::Failure::Case::tooLarge ? "tooLarge" : "empty";
}

std::uint32_t readLength(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void checkLength(std::size_t length) {
    using Failure = DesktopRelayFrames::Failure;
    if (length == 0) throw Failure(Failure::Case::empty);
    if (length > DesktopRelayFrames::maximumPayload) throw Failure(Failure::Case::tooLarge);
}

}  // namespace

DesktopRelayFrames::Failure::Failure(Case kind)
    : KavriError("Failure", "CompanionDesktopChannels.DesktopRelayFrames.Failure",
                 static_cast<int>(kind), caseName(kind)),
      kind_(kind) {}

DesktopRelayFrames::Bytes DesktopRelayFrames::encode(std::span<const std::uint8_t> payload) {
    checkLength(payload.size());
    const auto length = static_cast<std::uint32_t>(payload.size());
    Bytes frame;
    frame.reserve(lengthBytes + payload.size());
    for (int shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

DesktopRelayFrames::Bytes DesktopRelayFrames::encodeMessage(const Json& message) {
    if (!message.is_object()) throw Failure(Failure::Case::empty);
    std::string text;
    try {
        text = JsonWriter::plain(message);
    } catch (const JsonWriteError&) {
        throw Failure(Failure::Case::empty);
    }
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<Json> DesktopRelayFrames::message(std::span<const std::uint8_t> payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto value = JsonReader::plain(text, maximumDepth);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

std::vector<DesktopRelayFrames::Bytes> DesktopRelayFrames::Reader::append(
    std::span<const std::uint8_t> chunk) {
    // Answered bytes are dropped here rather than one frame at a time; what remains lies within
    // the previous chunk, so every byte is moved at most once.
    if (consumed_ > 0) {
        received_.erase(received_.begin(), received_.begin() + static_cast<long>(consumed_));
        consumed_ = 0;
    }
    received_.insert(received_.end(), chunk.begin(), chunk.end());
    std::vector<Bytes> payloads;
    std::size_t at = 0;
    while (received_.size() - at >= lengthBytes) {
        const std::size_t length = readLength(received_.data() + at);
        checkLength(length);
        if (received_.size() - at - lengthBytes < length) break;
        const auto begin = received_.begin() + static_cast<long>(at + lengthBytes);
        payloads.emplace_back(begin, begin + static_cast<long>(length));
        at += lengthBytes + length;
    }
    consumed_ = at;
    return payloads;
}

std::span<const std::uint8_t> DesktopRelayFrames::Reader::buffered() const noexcept {
    return std::span(received_).subspan(consumed_);
}

}  // namespace kavri
