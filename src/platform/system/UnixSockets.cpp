/*
 * Wraps the POSIX calls for Unix-domain stream sockets. addressOf builds the socket address from a
 * path and refuses one that would not fit, and streamSocket makes a close-on-exec stream socket.
 * listen and connect both go through these two helpers. accept retries interrupted and aborted
 * connections, and every other failure becomes a SystemError naming the step.
 */
#include "platform/system/UnixSockets.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/errors/SystemError.hpp"

namespace kavri {

namespace {

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // An empty path is refused too, with the same ENAMETOOLONG. The length must be less than
    // sun_path so that a terminating NUL still fits.
    if (text.empty() || text.size() >= sizeof address.sun_path) {
        throw SystemError("use the socket path", ENAMETOOLONG);
    }
    // No NUL is copied; the zero-initialised address supplies it after the last byte.
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

FileDescriptor streamSocket() {
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) SystemError::throwLast("make a socket");
    return socket;
}

}  // namespace

std::pair<FileDescriptor, FileDescriptor> UnixSockets::pair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        SystemError::throwLast("make a socket pair");
    }
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

FileDescriptor UnixSockets::listen(const std::filesystem::path& path, int backlog) {
    const sockaddr_un address = addressOf(path);
    FileDescriptor socket = streamSocket();
    // bind creates the socket file and fails if anything already exists at the path.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        SystemError::throwLast("bind the socket");
    }
    if (::listen(socket.get(), backlog) != 0) SystemError::throwLast("listen on the socket");
    return socket;
}

// EINTR and ECONNABORTED are retried. Any other error, such as one from a listener that was shut
// down, throws.
FileDescriptor UnixSockets::accept(const FileDescriptor& listener) {
    while (true) {
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return FileDescriptor(fd);
        if (errno != EINTR && errno != ECONNABORTED) SystemError::throwLast("accept a connection");
    }
}

FileDescriptor UnixSockets::connect(const std::filesystem::path& path) {
    const sockaddr_un address = addressOf(path);
    FileDescriptor socket = streamSocket();
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        SystemError::throwLast("connect to the socket");
    }
    return socket;
}

}  // namespace kavri
