#pragma once
// The relay frame: a 4-byte little-endian payload length L (1 to 32,065,536) followed by L bytes
// of UTF-8 JSON text holding exactly one object. Frames follow one another with nothing between.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/errors/KavriError.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

struct DesktopRelayFrames {
    static constexpr std::size_t maximumPayload = 32'065'536;
    // Published beside maximumPayload (32,000,000 plus this); no relay code reads it.
    static constexpr std::size_t envelopeBytes = 65'536;
    // Objects and arrays in a received frame nest at most this deep; a deeper frame is
    // unreadable (decoding its values recurses once per level).
    static constexpr std::size_t maximumDepth = 1'000;

    using Bytes = std::vector<std::uint8_t>;

    // A frame refused: a payload longer than maximumPayload, or an empty one (and, when
    // sending, a message that is not a writable JSON object).
    class Failure : public KavriError {
      public:
        enum class Case { tooLarge, empty };
        explicit Failure(Case kind);
        Case kind() const noexcept { return kind_; }
        bool operator==(const Failure& other) const { return kind_ == other.kind_; }

      private:
        Case kind_;
    };

    // The frame of a payload. Throws Failure. Any thread.
    static Bytes encode(std::span<const std::uint8_t> payload);
    // The frame of a message, written in the plain style (keys in insertion order, "/" not
    // escaped). Throws Failure::empty for a value that is not an object or has no JSON text (a
    // non-finite number, raw bytes, text that is not UTF-8), Failure::tooLarge. Any thread.
    static Bytes encodeMessage(const Json& message);
    // The same frame written into frame (its bytes replaced, its memory reused). Throws as
    // encodeMessage; frame then holds no frame.
    static void encodeMessage(const Json& message, Bytes& frame);

    // The message a payload holds: none when it is not JSON, not an object, or nests deeper
    // than maximumDepth. Linear in the payload's length. Never throws. Any thread.
    static std::optional<Json> message(std::span<const std::uint8_t> payload);

    // Splits received bytes into payloads. Holds at most one incomplete frame (its buffer, grown
    // once to the frame's length, is kept for the next one up to keptBufferBytes) and the last
    // payload answered from it; reading is linear in the bytes received, and every byte is
    // copied at most once. Not thread-safe.
    //
    // A length of 0 or above maximumPayload is refused as soon as its 4 bytes are present. The
    // frames complete before it are answered all the same, however the bytes were cut into
    // chunks; from the refusal on the reader takes nothing more.
    class Reader {
      public:
        using Payload = std::span<const std::uint8_t>;
        // A buffer at most this large is kept between frames.
        static constexpr std::size_t keptBufferBytes = 4 * 1024 * 1024;

        // What one chunk completed: its payloads, oldest first, and the refusal of the length
        // that came after them, if one did (answered by this append only).
        struct Received {
            std::vector<Payload> payloads;
            std::optional<Failure> refused;
        };

        // Takes the next chunk and answers what it completed. A payload lies in the chunk or in
        // the reader's buffer: it stays valid until the next append or the reader's end, and
        // only while the chunk does. Once a length was refused, answers nothing. Never throws
        // Failure.
        Received append(std::span<const std::uint8_t> chunk);
        // The bytes received and not yet answered as payloads (after a refusal: the refused
        // length and what came with it in its chunk).
        std::span<const std::uint8_t> buffered() const noexcept;

      private:
        Received take(std::span<const std::uint8_t> chunk);
        // Drops the frame answered from the buffer by the previous append.
        void dropAnswered();

        Bytes received_;
        // Bytes at the front of received_ answered by the previous append.
        std::size_t consumed_ = 0;
        bool refused_ = false;
    };
};

}  // namespace kavri
