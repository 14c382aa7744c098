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
    // As encode and encodeBody, appending the frame to out (grown at most once); out is
    // unchanged when they throw. Any thread.
    static void appendFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload);
    static void appendBody(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body);
};

// The complete frames one append released, in stream order, each whole (length prefix included):
// a frame finished from earlier reads as it was buffered (never copied again), then copies of the
// frames that arrived whole, back to back in one allocation, so a read of many small frames costs
// one allocation rather than one per frame. A value; any thread once made.
class PrivateBetaOperationFrames {
  public:
    class Iterator {
      public:
        using value_type = std::span<const std::uint8_t>;
        using difference_type = std::ptrdiff_t;

        value_type operator*() const { return (*frames_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const Iterator&) const = default;

      private:
        friend class PrivateBetaOperationFrames;
        Iterator(const PrivateBetaOperationFrames* frames, std::size_t index)
            : frames_(frames), index_(index) {}
        const PrivateBetaOperationFrames* frames_;
        std::size_t index_;
    };

    PrivateBetaOperationFrames() = default;

    std::size_t size() const noexcept { return (finished_.empty() ? 0 : 1) + ends_.size(); }
    bool empty() const noexcept { return size() == 0; }
    // The frame at index, which must be below size(); a view that lives as long as this list.
    std::span<const std::uint8_t> operator[](std::size_t index) const noexcept;
    // As operator[]; an index at or past size() throws std::out_of_range.
    std::span<const std::uint8_t> at(std::size_t index) const;
    Iterator begin() const noexcept { return {this, 0}; }
    Iterator end() const noexcept { return {this, size()}; }

  private:
    friend class PrivateBetaOperationFrameAccumulator;
    // A finished buffered frame (or nothing) followed by the whole frames of input ending at ends.
    PrivateBetaOperationFrames(std::vector<std::uint8_t> finished,
                               std::span<const std::uint8_t> input,
                               const std::vector<std::size_t>& ends);

    std::vector<std::uint8_t> finished_;
    std::vector<std::uint8_t> bytes_;
    // Where each frame ends in bytes_.
    std::vector<std::size_t> ends_;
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

    // Adds bytes and answers the complete frames now available, independent of the buffer and of
    // bytes. A prefix announcing 0 or more than 23,068,764 bytes empties the buffer, drops the
    // frames cut in this call and throws invalidFrame; the accumulator is then empty and usable.
    PrivateBetaOperationFrames append(std::span<const std::uint8_t> bytes);

  private:
    void take(std::span<const std::uint8_t>& bytes, std::size_t count);
    void judgePrefix(const std::uint8_t* prefix);
    bool completeBufferedFrame(std::span<const std::uint8_t>& bytes);
    std::size_t measureWholeFrames(std::span<const std::uint8_t> bytes,
                                   std::vector<std::size_t>& ends);

    // The bytes of the one unfinished frame.
    std::vector<std::uint8_t> buffer_;
};

}  // namespace kavri
