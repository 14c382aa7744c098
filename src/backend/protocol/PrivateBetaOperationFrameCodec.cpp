#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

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

namespace {

// Appends the length prefix and the payload, whose length was checked.
void appendChecked(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload) {
    const std::size_t length = payload.size();
    out.reserve(out.size() + Wire::frameHeaderBytes + length);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace

std::vector<std::uint8_t> PrivateBetaOperationFrameCodec::encode(
    std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    appendFrame(frame, payload);
    return frame;
}

void PrivateBetaOperationFrameCodec::appendFrame(std::vector<std::uint8_t>& out,
                                                 std::span<const std::uint8_t> payload) {
    requireFrame(isEnvelopeLength(payload.size()));
    appendChecked(out, payload);
}

void PrivateBetaOperationFrameCodec::appendBody(std::vector<std::uint8_t>& out,
                                                std::span<const std::uint8_t> body) {
    requireFrame(isBodyLength(body.size()));
    appendChecked(out, body);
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
    std::vector<std::uint8_t> frame;
    appendBody(frame, body);
    return frame;
}

std::vector<std::uint8_t> PrivateBetaOperationFrameCodec::decodeBody(
    std::span<const std::uint8_t> frame) {
    const auto payload = payloadOf(frame);
    requireFrame(isBodyLength(payload.size()));
    return {payload.begin(), payload.end()};
}

PrivateBetaOperationFrames::PrivateBetaOperationFrames(std::vector<std::uint8_t> finished,
                                                       std::span<const std::uint8_t> input,
                                                       const std::vector<std::size_t>& ends)
    : finished_(std::move(finished)), bytes_(input.begin(), input.end()), ends_(ends) {}

std::span<const std::uint8_t> PrivateBetaOperationFrames::operator[](
    std::size_t index) const noexcept {
    if (!finished_.empty()) {
        if (index == 0) return finished_;
        --index;
    }
    const std::size_t start = index == 0 ? 0 : ends_[index - 1];
    return std::span(bytes_).subspan(start, ends_[index] - start);
}

std::span<const std::uint8_t> PrivateBetaOperationFrames::at(std::size_t index) const {
    if (index >= size()) throw std::out_of_range("no such frame");
    return (*this)[index];
}

// The buffer holds at most the one unfinished frame: bytes are taken from the input only up to
// the end of the frame they belong to, and a prefix is judged as soon as its 4 bytes are held.
// Frames that arrive whole are measured in the input first and then copied out in one piece, so
// no released byte is ever shifted and a refusal leaves nothing half released.
PrivateBetaOperationFrames PrivateBetaOperationFrameAccumulator::append(
    std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> finished;
    if (!buffer_.empty()) {
        if (!completeBufferedFrame(bytes)) return {};
        finished = std::exchange(buffer_, {});
    }
    std::vector<std::size_t> ends;
    const std::size_t whole = measureWholeFrames(bytes, ends);
    PrivateBetaOperationFrames frames(std::move(finished), bytes.first(whole), ends);
    bytes = bytes.subspan(whole);
    take(bytes, bytes.size());
    return frames;
}

bool PrivateBetaOperationFrameAccumulator::completeBufferedFrame(
    std::span<const std::uint8_t>& bytes) {
    if (buffer_.size() < Wire::frameHeaderBytes) {
        take(bytes, Wire::frameHeaderBytes - buffer_.size());
        if (buffer_.size() < Wire::frameHeaderBytes) return false;
        judgePrefix(buffer_.data());
    }
    const std::size_t frameBytes = Wire::frameHeaderBytes + announcedLength(buffer_.data());
    // One allocation for the judged frame, rather than a copy at each doubling while it arrives.
    buffer_.reserve(frameBytes);
    take(bytes, frameBytes - buffer_.size());
    return buffer_.size() == frameBytes;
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

// Judges every prefix of bytes that is whole, the one of a trailing partial frame included, and
// answers how many leading bytes are whole frames, with where each ends.
std::size_t PrivateBetaOperationFrameAccumulator::measureWholeFrames(
    std::span<const std::uint8_t> bytes, std::vector<std::size_t>& ends) {
    std::size_t at = 0;
    while (bytes.size() - at >= Wire::frameHeaderBytes) {
        judgePrefix(bytes.data() + at);
        const std::size_t frameBytes = Wire::frameHeaderBytes + announcedLength(bytes.data() + at);
        if (bytes.size() - at < frameBytes) break;
        at += frameBytes;
        ends.push_back(at);
    }
    return at;
}

}  // namespace kavri
