/*
 * Implements the byte-stream helpers over raw descriptors. Each system call that can be
 * interrupted runs under retryingInterrupted, and a failure becomes a SystemError carrying the
 * last errno, except in the noexcept functions, which answer a plain value. sendAll decides once
 * per call between send with MSG_NOSIGNAL and write, and on EAGAIN blocks in poll until the
 * descriptor takes bytes again. Every descriptor answered here is close-on-exec.
 */
#include "platform/system/StreamDescriptors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors/SystemError.hpp"

namespace kavri {

namespace {

// Waits until a descriptor that another program left non-blocking takes bytes again.
void awaitWritable(const FileDescriptor& descriptor) {
    // Timeout -1 waits without end; an error or hang-up also wakes poll, and the next write then
    // reports it.
    pollfd watched{descriptor.get(), POLLOUT, 0};
    if (retryingInterrupted([&] { return ::poll(&watched, 1, -1); }) < 0)
        SystemError::throwLast("wait to write to a stream");
}

}  // namespace

FileDescriptor duplicateDescriptor(const FileDescriptor& descriptor) {
    // Takes the lowest free number and sets close-on-exec in the same call, so no exec can inherit
    // the copy.
    FileDescriptor copy(::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) SystemError::throwLast("duplicate a descriptor");
    return copy;
}

bool isSocket(const FileDescriptor& descriptor) noexcept {
    struct stat status {};
    // A failed fstat counts as not a socket, so sendAll then uses write.
    return ::fstat(descriptor.get(), &status) == 0 && S_ISSOCK(status.st_mode);
}

std::size_t readSome(const FileDescriptor& descriptor, std::span<std::uint8_t> buffer) {
    const ssize_t count =
        retryingInterrupted([&] { return ::read(descriptor.get(), buffer.data(), buffer.size()); });
    if (count < 0) SystemError::throwLast("read from a stream");
    return static_cast<std::size_t>(count);
}

void sendAll(const FileDescriptor& descriptor, std::span<const std::uint8_t> bytes) {
    // Sockets take send with MSG_NOSIGNAL, a flag write lacks; anything else is written with
    // write.
    const bool socket = isSocket(descriptor);
    while (!bytes.empty()) {
        const ssize_t count = retryingInterrupted([&] {
            return socket ? ::send(descriptor.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL)
                          : ::write(descriptor.get(), bytes.data(), bytes.size());
        });
        // A non-blocking descriptor answers EAGAIN or EWOULDBLOCK instead of waiting; after
        // awaitWritable the same span is tried again.
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            awaitWritable(descriptor);
            continue;
        }
        if (count < 0) SystemError::throwLast("write to a stream");
        // A short write moves the span on by count: 100 bytes with count 60 leave 40 for the next
        // turn.
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
}

std::size_t sendWithoutWaiting(const FileDescriptor& socket,
                               std::span<const std::uint8_t> bytes) noexcept {
    const ssize_t count = retryingInterrupted([&] {
        return ::send(socket.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    // A failure (-1) and a zero count both answer 0, so the caller cannot tell waiting from
    // failing.
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

void shutdownBoth(const FileDescriptor& descriptor) noexcept {
    ::shutdown(descriptor.get(), SHUT_RDWR);
}

FileDescriptor takeStandardDescriptor(int standard) {
    // Lowest free number from 3 up, so the copy never lands on 0, 1 or 2.
    FileDescriptor taken(::fcntl(standard, F_DUPFD_CLOEXEC, 3));
    if (!taken) SystemError::throwLast("take a standard stream");
    const FileDescriptor null = FileDescriptor::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (!null) SystemError::throwLast("open the null device");
    // dup2 replaces the standard number in one step, so it is never left closed for another open
    // to take.
    if (::dup2(null.get(), standard) < 0) SystemError::throwLast("take a standard stream");
    return taken;
}

std::pair<FileDescriptor, FileDescriptor> makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) SystemError::throwLast("make a pipe");
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

}  // namespace kavri
