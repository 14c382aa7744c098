/*
 * Implements OwnedDescriptor's ownership and I/O. A moved-from or closed object holds -1, so each
 * descriptor is closed at most once. Reads and writes retry EINTR and turn any other failure into
 * SystemError. Descriptors made by duplicate() and makePipe() are close-on-exec from the start.
 */
#include "platform/system/OwnedDescriptor.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors/SystemError.hpp"

namespace kavri {

OwnedDescriptor& OwnedDescriptor::operator=(OwnedDescriptor&& other) noexcept {
    // Without this check a self-move would close the very descriptor it is about to take.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void OwnedDescriptor::close() noexcept {
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports EINTR; retrying could close a
    // descriptor another thread has just been given.
    if (fd >= 0) ::close(fd);
}

OwnedDescriptor OwnedDescriptor::duplicate() const {
    // F_DUPFD_CLOEXEC sets close-on-exec in the same call, so an exec on another thread never
    // inherits the copy.
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) SystemError::throwLast("duplicate a descriptor");
    return OwnedDescriptor(copy);
}

bool OwnedDescriptor::isSocket() const noexcept {
    struct stat status {};
    return ::fstat(fd_, &status) == 0 && S_ISSOCK(status.st_mode);
}

std::size_t OwnedDescriptor::readSome(std::span<std::uint8_t> buffer) const {
    while (true) {
        const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) SystemError::throwLast("read from a stream");
    }
}

void OwnedDescriptor::writeAll(std::span<const std::uint8_t> bytes) const {
    // The socket check runs once per call. Using send with MSG_NOSIGNAL means a departed peer
    // gives EPIPE instead of a process-ending SIGPIPE.
    const bool socket = isSocket();
    while (!bytes.empty()) {
        const ssize_t count = socket ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                     : ::write(fd_, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            SystemError::throwLast("write to a stream");
        }
        // A short write moves the span forward: for 10 bytes with a count of 4, the next round
        // writes the remaining 6.
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
}

void OwnedDescriptor::shutdownBoth() const noexcept {
    ::shutdown(fd_, SHUT_RDWR);
}

std::pair<OwnedDescriptor, OwnedDescriptor> makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) SystemError::throwLast("make a pipe");
    return {OwnedDescriptor(ends[0]), OwnedDescriptor(ends[1])};
}

}  // namespace kavri
