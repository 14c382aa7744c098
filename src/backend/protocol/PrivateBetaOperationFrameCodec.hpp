#pragma once
// The framing of the operation wire: each payload travels as a 4-byte big-endian length followed
// by that many bytes. An envelope frame holds 1 to 23,068,764 bytes, a body frame 16 to 960,016.
// Every refusal is PrivateBetaOperationWireError::invalidFrame.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavri {

struct PrivateBetaOperationFrameCodec {
    // The frame of an envelope payload of 1 to 23,068,764 bytes. Throws invalidFrame. Any thread.
    static std::vector<std::uint8_t> encode(std::span<const std::uint8_t> payload);
    // The payload of one whole frame whose prefix announces 1 to 23,068,764 bytes and whose size
    // is exactly the prefix plus that count; an independent copy. Throws invalidFrame. Any thread.
    static std::vector<std::uint8_t> decode(std::span<const std::uint8_t> frame);
    // As decode, without the copy: a view into frame. Throws invalidFrame. Any thread.
    static std::span<const std::uint8_t> payloadOf(std::span<const std::uint8_t> frame);
    // The frame of a body of 16 to 960,016 bytes. Throws invalidFrame. Any thread.
    static std::vector<std::uint8_t> encodeBody(std::span<const std::uint8_t> body);
    // The body of one whole frame, as decode, holding 16 to 960,016 bytes. Throws invalidFrame.
    static std::vector<std::uint8_t> decodeBody(std::span<const std::uint8_t> frame);
};

// Collects the bytes of one stream and releases its complete frames. Between calls it holds no
// complete frame and at most 23,068,767 bytes; no more are ever buffered, whatever one call
// hands in. Not thread-safe: one reader per accumulator.
class PrivateBetaOperationFrameAccumulator {
  public:
    // True when bytes of an unfinished frame are held.
    bool hasPartialFrame() const noexcept { return !buffer_.empty(); }
    // How many bytes of the unfinished frame are held.
    std::size_t bufferedBytes() const noexcept { return buffer_.size(); }

    // Adds bytes and answers the complete frames now available, in stream order, each whole
    // (length prefix included) and independent of the buffer. A prefix announcing 0 or more than
    // 23,068,764 bytes empties the buffer, drops the frames cut in this call and throws
    // invalidFrame; the accumulator is then empty and usable.
    std::vector<std::vector<std::uint8_t>> append(std::span<const std::uint8_t> bytes);

  private:
    void take(std::span<const std::uint8_t>& bytes, std::size_t count);
    void judgePrefix(const std::uint8_t* prefix);
    void cutWholeFrames(std::span<const std::uint8_t>& bytes,
                        std::vector<std::vector<std::uint8_t>>& frames);

    // The bytes of the one unfinished frame.
    std::vector<std::uint8_t> buffer_;
};

}  // namespace kavri
