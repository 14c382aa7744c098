#pragma once
// One connection's byte stream as the phone services see it, whatever carries it (a TLS
// session, a socket in tests). One reader and one writer thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kavri {

class CompanionByteStream {
  public:
    virtual ~CompanionByteStream() = default;
    // Up to buffer.size() bytes, blocking until some arrive; 0 once the peer ended the stream.
    // Throws on a failure of the connection.
    virtual std::size_t readSome(std::span<std::uint8_t> buffer) = 0;
    // Every byte, or throws on a failure of the connection.
    virtual void writeAll(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace kavri
