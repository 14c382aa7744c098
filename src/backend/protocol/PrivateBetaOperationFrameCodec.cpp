#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"

#include <algorithm>

#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/protocol/PrivateBetaOperationWireProtocol.hpp"

namespace kavri {

namespace {

using Wire = PrivateBetaOperationWireProtocol;
constexpr std::size_t minimumBodyBytes = 16;

void requireFrame(bool condition) {
    if (!condition) throw PrivateBetaOperationWireError::invalidFrame();
}

std::size_t announcedLength(const std::uint8_t* prefix) {
    return (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
           (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
}

bool isEnvelopeLength(std::size_t length) {
    return length >= 1 && length <= Wire::maximumEnvelopeBytes;
}

bool isBodyLength(std::size_t length) {
    return length >= minimumBodyBytes && length <= Wire::maximumBodyBytes;
}

}  // namespace

std::vector<std::uint8_t> PrivateBetaOperationFrameCodec::encode(
    std::span<const std::uint8_t> payload) {
    const std::size_t length = payload.size();
    requireFrame(isEnvelopeLength(length));
    std::vector<std::uint8_t> frame;
    frame.reserve(Wire::frameHeaderBytes + length);
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<std::uint8_t>(length >> shift));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::span<const std::uint8_t> PrivateBetaOperationFrameCodec::payloadOf(
    std::span<const std::uint8_t> frame) {
    requireFrame(frame.size() >= Wire::frameHeaderBytes);
    const std::size_t length = announcedLength(frame.data());
    requireFrame(isEnvelopeLength(length));
    requireFrame(frame.size() - Wire::frameHeaderBytes == length);
    return frame.subspan(Wire::frameHeaderBytes);
}

std::vector<std::uint8_t> PrivateBetaOperationFrameCodec::decode(
    std::span<const std::uint8_t> frame) {
    const auto payload = payloadOf(frame);
    return {payload.begin(), payload.end()};
}

std::vector<std::uint8_t> PrivateBetaOperationFrameCodec::encodeBody(
    std::span<const std::uint8_t> body) {
    requireFrame(isBodyLength(body.size()));
    return encode(body);
}

std::vector<std::uint8_t> PrivateBetaOperationFrameCodec::decodeBody(
    std::span<const std::uint8_t> frame) {
    const auto payload = payloadOf(frame);
    requireFrame(isBodyLength(payload.size()));
    return {payload.begin(), payload.end()};
}

// The buffer holds at most the one unfinished frame: bytes are taken from the input only up to
// the end of the frame they belong to, a prefix is judged as soon as its 4 bytes are held, and a
// finished frame leaves the buffer by a move. Frames that arrive whole are cut straight from the
// input, so no released byte is ever shifted.
std::vector<std::vector<std::uint8_t>> PrivateBetaOperationFrameAccumulator::append(
    std::span<const std::uint8_t> bytes) {
    std::vector<std::vector<std::uint8_t>> frames;
    while (!bytes.empty()) {
        if (buffer_.empty()) {
            cutWholeFrames(bytes, frames);
            if (bytes.empty()) break;
        }
        if (buffer_.size() < Wire::frameHeaderBytes) {
            take(bytes, Wire::frameHeaderBytes - buffer_.size());
            if (buffer_.size() < Wire::frameHeaderBytes) break;
            judgePrefix(buffer_.data());
        }
        const std::size_t frameBytes = Wire::frameHeaderBytes + announcedLength(buffer_.data());
        take(bytes, frameBytes - buffer_.size());
        if (buffer_.size() < frameBytes) break;
        frames.push_back(std::move(buffer_));
        buffer_ = {};
    }
    return frames;
}

void PrivateBetaOperationFrameAccumulator::take(std::span<const std::uint8_t>& bytes,
                                                std::size_t count) {
    const std::size_t taken = std::min(count, bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(),
                   bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    bytes = bytes.subspan(taken);
}

void PrivateBetaOperationFrameAccumulator::judgePrefix(const std::uint8_t* prefix) {
    if (isEnvelopeLength(announcedLength(prefix))) return;
    buffer_.clear();
    buffer_.shrink_to_fit();
    throw PrivateBetaOperationWireError::invalidFrame();
}

void PrivateBetaOperationFrameAccumulator::cutWholeFrames(
    std::span<const std::uint8_t>& bytes, std::vector<std::vector<std::uint8_t>>& frames) {
    while (bytes.size() >= Wire::frameHeaderBytes) {
        judgePrefix(bytes.data());
        const std::size_t frameBytes = Wire::frameHeaderBytes + announcedLength(bytes.data());
        if (bytes.size() < frameBytes) return;
        frames.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(frameBytes));
        bytes = bytes.subspan(frameBytes);
    }
}

}  // namespace kavri
