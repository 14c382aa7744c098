/*
 * Wraps the POSIX socket calls for TCP. addressOf turns numeric address text into a sockaddr for
 * IPv4 or IPv6, and streamSocket makes a close-on-exec socket of that family with Nagle's delay
 * turned off. listen and connect both go through these two helpers. The send, receive and poll
 * wrappers retry EINTR, and the non-blocking ones report "would wait" as a value rather than an
 * error. Every other failure becomes a SystemError naming the step that failed.
 */
#include "platform/system/TcpSockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/errors/SystemError.hpp"

namespace kavri {

namespace {

// A socket address of either family, with the byte length to pass to bind or connect.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
};

Address addressOf(const std::string& text, std::uint16_t port) {
    Address address;
    // Both pointers view the same storage; only the one whose parse succeeds is filled in and
    // used.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
        address.family = AF_INET;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
        address.family = AF_INET6;
    } else {
        // A host name or malformed text is refused with EINVAL; no name lookup is done.
        throw SystemError("read the network address", EINVAL);
    }
    return address;
}

// The result of setting TCP_NODELAY is not checked. A socket that cannot take it still works, only
// with small writes possibly coalesced.
FileDescriptor streamSocket(int family) {
    FileDescriptor socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) SystemError::throwLast("make a network socket");
    const int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return socket;
}

}  // namespace

FileDescriptor TcpSockets::listen(const std::string& text, std::uint16_t port, int backlog) {
    const Address address = addressOf(text, port);
    FileDescriptor socket = streamSocket(address.family);
    const int one = 1;
    // Clearing IPV6_V6ONLY lets an IPv6 wildcard listener also take IPv4 connections.
    const int zero = 0;
    // SO_REUSEADDR lets a restarted listener bind a port that still has connections in TIME_WAIT.
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (address.family == AF_INET6 &&
         ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)) {
        SystemError::throwLast("set up the network socket");
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
        0) {
        SystemError::throwLast("bind the network socket");
    }
    if (::listen(socket.get(), backlog) != 0) SystemError::throwLast("listen on the network");
    return socket;
}

// Reads the bound port back from the kernel, which is how a caller learns the port picked after
// listening on port 0.
std::uint16_t TcpSockets::localPort(const FileDescriptor& socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        SystemError::throwLast("name the network socket");
    }
    // Either family's sockaddr is read from the same storage, chosen by ss_family; ports are
    // converted from network byte order.
    if (storage.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

// accept4 sets close-on-exec atomically. EINTR and ECONNABORTED, where a peer gave up before being
// accepted, are retried. Any other error, such as EINVAL on a shut-down listener, throws.
FileDescriptor TcpSockets::accept(const FileDescriptor& listener) {
    while (true) {
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return FileDescriptor(fd);
        }
        if (errno != EINTR && errno != ECONNABORTED) SystemError::throwLast("accept a connection");
    }
}

FileDescriptor TcpSockets::connect(const std::string& text, std::uint16_t port) {
    const Address address = addressOf(text, port);
    FileDescriptor socket = streamSocket(address.family);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                  address.length) != 0) {
        SystemError::throwLast("connect over the network");
    }
    return socket;
}

// Splits the duration into seconds and microseconds, so 1500 ms gives tv_sec 1 and tv_usec 500000.
// A zero timeout means reads and writes wait without bound.
void TcpSockets::setTimeouts(const FileDescriptor& socket, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0 ||
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
        SystemError::throwLast("bound the network socket's waits");
    }
}

void TcpSockets::limitReceiveBuffer(const FileDescriptor& socket, int bytes) {
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
        SystemError::throwLast("bound the network socket's receive buffer");
    }
}

void TcpSockets::setNonBlocking(const FileDescriptor& socket) {
    // Reads the current status flags and adds O_NONBLOCK, so other flags are kept.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        SystemError::throwLast("make the network socket non-blocking");
    }
}

std::size_t TcpSockets::sendNow(const FileDescriptor& socket, std::span<const std::uint8_t> bytes) {
    while (true) {
        // MSG_NOSIGNAL turns a write to a departed peer into EPIPE instead of SIGPIPE. The send
        // may be partial; the count tells how much went.
        const ssize_t sent = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        // A full send buffer returns 0. An empty span also returns 0, so the caller cannot tell
        // the two apart by the count.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) SystemError::throwLast("send over the network");
    }
}

std::optional<std::size_t> TcpSockets::receiveNow(const FileDescriptor& socket,
                                                  std::span<std::uint8_t> buffer) {
    while (true) {
        const ssize_t received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        // 0 here is end of stream, kept apart from nullopt, which means "nothing yet".
        if (received >= 0) return static_cast<std::size_t>(received);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) SystemError::throwLast("receive from the network");
    }
}

bool TcpSockets::awaitReady(const FileDescriptor& socket, bool forWriting,
                            int timeoutMilliseconds) {
    // poll also reports POLLHUP and POLLERR without being asked, which is why ended or failed
    // sockets count as ready.
    pollfd watched{socket.get(), static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
    while (true) {
        const int ready = ::poll(&watched, 1, timeoutMilliseconds);
        if (ready > 0) return true;
        if (ready == 0) return false;
        // After EINTR, poll is called again with the full timeout, so a wait broken by signals can
        // last longer than timeoutMilliseconds.
        if (errno != EINTR) SystemError::throwLast("wait for the network socket");
    }
}

}  // namespace kavri
