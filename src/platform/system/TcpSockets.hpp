#pragma once
// TCP stream sockets for the phone services: listening on an address and port, accepting, and
// connecting. Every descriptor is closed on exec. All throw SystemError on failure; any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/system/FileDescriptor.hpp"

namespace kavri {

struct TcpSockets {
    // A socket listening on the numeric IPv4 or IPv6 address ("0.0.0.0", "::", "127.0.0.1")
    // and port (0: one the system picks), with SO_REUSEADDR; an IPv6 wildcard takes IPv4 too.
    static FileDescriptor listen(const std::string& address, std::uint16_t port, int backlog = 16);
    // The port a socket is bound to.
    static std::uint16_t localPort(const FileDescriptor& socket);
    // The next connection on a listening socket; blocks until one arrives. A listener that was
    // shut down ends the wait with SystemError (EINVAL).
    static FileDescriptor accept(const FileDescriptor& listener);
    // A socket connected to the numeric address and port.
    static FileDescriptor connect(const std::string& address, std::uint16_t port);
    // Bounds each blocking read and write on the socket; a read or write that waits longer
    // fails with EAGAIN.
    static void setTimeouts(const FileDescriptor& socket, std::chrono::milliseconds timeout);
    // Has the kernel keep about this many received bytes unread at most (SO_RCVBUF), which
    // bounds what the peer may send ahead of the reader.
    static void limitReceiveBuffer(const FileDescriptor& socket, int bytes);
    // Makes reads and writes on the socket return at once instead of waiting.
    static void setNonBlocking(const FileDescriptor& socket);
    // Waits until the socket can be read (or written), has ended or failed: true; false when
    // the timeout passed first (a negative timeout waits without end). EINTR is retried.
    // Sends what a non-blocking socket takes now, never raising SIGPIPE: how many bytes, 0 when
    // it would wait. Throws SystemError (EPIPE once the peer left).
    static std::size_t sendNow(const FileDescriptor& socket, std::span<const std::uint8_t> bytes);
    // Receives what arrived on a non-blocking socket: how many bytes, 0 at the end of the
    // stream, none when nothing is there yet. Throws SystemError.
    static std::optional<std::size_t> receiveNow(const FileDescriptor& socket,
                                                 std::span<std::uint8_t> buffer);
    static bool awaitReady(const FileDescriptor& socket, bool forWriting, int timeoutMilliseconds);
};

}  // namespace kavri
