#pragma once
// Byte streams over descriptors (sockets and pipes), as the relay streams use them: blocking
// reads, whole writes that never raise SIGPIPE on a socket, duplicates and shutdown. EINTR is
// retried here. Any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/system/FileDescriptor.hpp"

namespace kavri {

// A second descriptor for the same open file, closed on exec. Throws SystemError.
FileDescriptor duplicateDescriptor(const FileDescriptor& descriptor);
// Whether the descriptor is a socket (false when its status cannot be read).
bool isSocket(const FileDescriptor& descriptor) noexcept;
// Reads up to buffer.size() bytes, blocking until some arrive; answers how many, 0 at end of
// file. Throws SystemError on a failure.
std::size_t readSome(const FileDescriptor& descriptor, std::span<std::uint8_t> buffer);
// Writes every byte, looping over short writes and waiting out a descriptor that is not
// blocking. On a socket the write never raises SIGPIPE (a peer that left gives EPIPE). Throws
// SystemError.
void sendAll(const FileDescriptor& descriptor, std::span<const std::uint8_t> bytes);
// Sends on a socket what its buffer takes at once, never waiting and never raising SIGPIPE;
// answers how many bytes that was (0 when it would wait or the send fails). Never throws.
std::size_t sendWithoutWaiting(const FileDescriptor& socket,
                               std::span<const std::uint8_t> bytes) noexcept;
// Shuts a socket down both ways, so that a reader blocked on any descriptor of it wakes at end
// of file and the peer sees the end; a failure (not a socket) is ignored.
void shutdownBoth(const FileDescriptor& descriptor) noexcept;
// Moves a standard stream's descriptor (0, 1 or 2) out of the way: answers a close-on-exec
// duplicate of it and puts /dev/null in its place, so that nothing else reaches what it was.
// Throws SystemError.
FileDescriptor takeStandardDescriptor(int standard);
// A pipe: the reading end first, then the writing end; both closed on exec. Throws SystemError.
std::pair<FileDescriptor, FileDescriptor> makePipe();

}  // namespace kavri
