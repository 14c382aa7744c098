#pragma once
// One connection's byte stream as the phone services see it, whatever carries it (a TLS
// session, a socket in tests). One reader and one writer thread at a time; close from any.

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
    // Ends the connection both ways: a waiting read or write returns (a read with 0, a write
    // with its failure). Never throws; any thread.
    virtual void close() noexcept = 0;
};

}  // namespace kavri
