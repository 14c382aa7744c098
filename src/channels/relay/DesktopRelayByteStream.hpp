#pragma once
// The byte stream under every relay and launcher connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace kavri {

class DesktopRelayByteStream {
  public:
    using OnBytes = std::function<void(std::span<const std::uint8_t> chunk)>;
    using OnEnd = std::function<void()>;

    virtual ~DesktopRelayByteStream() = default;
    // Starts delivering received bytes: onBytes gets each chunk; onEnd is called once when the
    // stream has ended. Never throws.
    virtual void start(OnBytes onBytes, OnEnd onEnd) = 0;
    // Writes the bytes whole; throws when they cannot be written (the stream is closed or the
    // write failed). Callers serialise their writes.
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
    // Writes what the stream takes at once without waiting for its reader and answers how many
    // bytes that was: 0 when it would wait, has failed or is closed (the next write() meets the
    // failure), and always for a stream that cannot write without waiting. Callers serialise
    // it with their writes. Never throws.
    virtual std::size_t writeWithoutWaiting(std::span<const std::uint8_t>) noexcept { return 0; }
    // Closes the stream for good. Never throws.
    virtual void close() noexcept = 0;
};

}  // namespace kavri
