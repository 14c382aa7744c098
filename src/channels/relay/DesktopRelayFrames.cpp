/*
 * Frames a relay message as a four-byte little-endian payload length followed by the object's
 * plain JSON text. Lengths of zero or above maximumPayload are refused. The Reader takes chunks as
 * they arrive and returns each whole payload as a span: a frame that lies wholly in the chunk is
 * answered in the chunk, while one split across chunks is completed in the reader's buffer. Those
 * buffer spans stay valid only until the next append, which drops the frame answered earlier.
 * After a refused length the reader takes nothing more.
 */
#include "channels/relay/DesktopRelayFrames.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"

namespace kavri {

namespace {

constexpr std::size_t lengthBytes = 4;
// Bytes a reader's buffer keeps free behind a frame it completes: a chunk's worth.
constexpr std::size_t followingRoom = 64 * 1024;

const char* caseName(DesktopRelayFrames::Failure::Case kind) {
    return kind == DesktopRelayFrames::Failure::Case::tooLarge ? "tooLarge" : "empty";
}

// Little-endian: bytes {0,1,0,0} give 256, and {5,0,0,0} give 5.
std::uint32_t readLength(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void writeLength(std::uint8_t* bytes, std::uint32_t length) {
    for (std::size_t index = 0; index < lengthBytes; ++index)
        bytes[index] = static_cast<std::uint8_t>(length >> (8 * index));
}

std::optional<DesktopRelayFrames::Failure> refusalOf(std::size_t length) {
    using Failure = DesktopRelayFrames::Failure;
    // Length 0 is the empty case, and a length one past maximumPayload is tooLarge.
    if (length == 0) return Failure(Failure::Case::empty);
    if (length > DesktopRelayFrames::maximumPayload) return Failure(Failure::Case::tooLarge);
    return std::nullopt;
}

void checkLength(std::size_t length) {
    if (auto refusal = refusalOf(length)) throw *refusal;
}

}  // namespace

DesktopRelayFrames::Failure::Failure(Case kind)
    : KavriError("Failure", "CompanionDesktopChannels.DesktopRelayFrames.Failure",
                 static_cast<int>(kind), caseName(kind)),
      kind_(kind) {}

DesktopRelayFrames::Bytes DesktopRelayFrames::encode(std::span<const std::uint8_t> payload) {
    checkLength(payload.size());
    Bytes frame(lengthBytes);
    writeLength(frame.data(), static_cast<std::uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

DesktopRelayFrames::Bytes DesktopRelayFrames::encodeMessage(const Json& message) {
    Bytes frame;
    encodeMessage(message, frame);
    return frame;
}

void DesktopRelayFrames::encodeMessage(const Json& message, Bytes& frame) {
    frame.clear();
    // A non-object, or one the writer cannot write, is reported as the empty case.
    if (!message.is_object()) throw Failure(Failure::Case::empty);
    // The text is written straight after room for its length.
    frame.resize(lengthBytes);
    try {
        JsonWriter::appendPlain(frame, message);
    } catch (const JsonWriteError&) {
        throw Failure(Failure::Case::empty);
    }
    // For example, the text {} written after the four reserved bytes leaves a length of 2.
    const std::size_t length = frame.size() - lengthBytes;
    checkLength(length);
    writeLength(frame.data(), static_cast<std::uint32_t>(length));
}

std::optional<Json> DesktopRelayFrames::message(std::span<const std::uint8_t> payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    // Depth is capped at maximumDepth; text that is unreadable or that is not an object yields
    // nullopt, which callers drop.
    auto value = JsonReader::plain(text, maximumDepth);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

DesktopRelayFrames::Reader::Received DesktopRelayFrames::Reader::append(
    std::span<const std::uint8_t> chunk) {
    // Once refused, every later chunk returns no payloads and no further refusal.
    if (refused_) return {};
    // Frees the frame whose payload span was handed out on the previous append, which is why that
    // span must not outlive this call.
    dropAnswered();
    auto received = take(chunk);
    refused_ = received.refused.has_value();
    return received;
}

void DesktopRelayFrames::Reader::dropAnswered() {
    if (consumed_ == 0) return;
    // What remains is the start of the next frame, taken from the previous chunk.
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
    // Copy-and-swap gives back the memory of a large frame once it has been answered.
    if (received_.capacity() > keptBufferBytes) Bytes(received_).swap(received_);
}

DesktopRelayFrames::Reader::Received DesktopRelayFrames::Reader::take(
    std::span<const std::uint8_t> chunk) {
    const auto move = [&](std::size_t count) {
        received_.insert(received_.end(), chunk.begin(),
                         chunk.begin() + static_cast<std::ptrdiff_t>(count));
        chunk = chunk.subspan(count);
    };
    Received received;
    // A frame begun earlier is completed in the buffer first.
    std::size_t bufferedFrame = 0;
    if (!received_.empty()) {
        // The length itself may have been split across chunks; with too few bytes nothing is
        // returned and the reader waits.
        if (received_.size() < lengthBytes)
            move(std::min(lengthBytes - received_.size(), chunk.size()));
        if (received_.size() < lengthBytes) return received;
        const std::size_t length = readLength(received_.data());
        received.refused = refusalOf(length);
        if (received.refused) {
            // The refused length and everything after it stay in the buffer, where buffered()
            // shows them.
            move(chunk.size());
            return received;
        }
        // Room for the start of the next frame too, so that it never moves the whole frame.
        received_.reserve(lengthBytes + length + followingRoom);
        // For a length of 10 with 6 bytes buffered and a 20-byte chunk, 8 bytes complete the
        // 14-byte frame, leaving 12 bytes of chunk.
        move(std::min(lengthBytes + length - received_.size(), chunk.size()));
        if (received_.size() < lengthBytes + length) return received;
        bufferedFrame = lengthBytes + length;
    }
    // Frames whole within the chunk are answered where they lie.
    auto& payloads = received.payloads;
    // The buffered frame came first, so its payload keeps the first slot to preserve arrival
    // order.
    if (bufferedFrame > 0) payloads.emplace_back();  // its place, filled in below
    std::size_t at = 0;
    // With a 16-byte chunk holding frames of 3 and 5 payload bytes, the loop yields two spans and
    // ends with at at 16.
    while (chunk.size() - at >= lengthBytes) {
        const std::size_t length = readLength(chunk.data() + at);
        received.refused = refusalOf(length);
        if (received.refused) break;
        // A frame cut off by the chunk's end is kept, together with its length, for the next
        // chunk.
        if (chunk.size() - at - lengthBytes < length) break;
        payloads.push_back(chunk.subspan(at + lengthBytes, length));
        at += lengthBytes + length;
    }
    // The start of the next frame (or the refused length) waits in the buffer, after a frame
    // answered from it.
    const auto rest = chunk.subspan(at);
    received_.insert(received_.end(), rest.begin(), rest.end());
    consumed_ = bufferedFrame;
    // The span is taken after the insert, so any reallocation the insert caused cannot leave it
    // dangling.
    if (bufferedFrame > 0)
        payloads.front() = Payload(received_).subspan(lengthBytes, bufferedFrame - lengthBytes);
    return received;
}

// The bytes not yet answered: a partial frame or a refused length.
std::span<const std::uint8_t> DesktopRelayFrames::Reader::buffered() const noexcept {
    return std::span(received_).subspan(consumed_);
}

}  // namespace kavri
