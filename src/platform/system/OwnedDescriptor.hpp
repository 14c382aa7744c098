#pragma once
// An owned file descriptor and the byte I/O that relay streams run on. The descriptor is closed
// exactly once (by close() or the destructor); interrupted calls are retried here and nowhere
// else.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace kavri {

class OwnedDescriptor {
  public:
    OwnedDescriptor() noexcept = default;
    // Takes ownership of fd (a negative fd owns nothing).
    explicit OwnedDescriptor(int fd) noexcept : fd_(fd) {}
    ~OwnedDescriptor() { close(); }
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept;
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool isOpen() const noexcept { return fd_ >= 0; }
    // Closes the descriptor now (once; later calls do nothing); a failed close is ignored.
    void close() noexcept;

    // A second descriptor for the same open file, closed on exec. Throws SystemError.
    OwnedDescriptor duplicate() const;
    // Whether the descriptor is a socket (false when its status cannot be read).
    bool isSocket() const noexcept;

    // Reads up to buffer.size() bytes, blocking until some arrive; answers how many, 0 at end of
    // file. Retries EINTR. Throws SystemError on any other failure.
    std::size_t readSome(std::span<std::uint8_t> buffer) const;
    // Writes every byte, looping over short writes and EINTR. On a socket the write never raises
    // SIGPIPE (a peer that left gives EPIPE). Throws SystemError.
    void writeAll(std::span<const std::uint8_t> bytes) const;
    // Shuts a socket down in both directions, so that a reader blocked on any descriptor of it
    // wakes at end of file and the peer sees the end; a failure (not a socket) is ignored.
    void shutdownBoth() const noexcept;

  private:
    int fd_ = -1;
};

// A pipe: the reading end first, then the writing end; both closed on exec. Throws SystemError.
std::pair<OwnedDescriptor, OwnedDescriptor> makePipe();

}  // namespace kavri
