#pragma once
// An owned file descriptor, closed exactly once, and the descriptor calls that retry an
// interrupted system call (EINTR) in this one place. Movable, not copyable; one owner at a time.

#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

namespace kavri {

class FileDescriptor {
  public:
    FileDescriptor() noexcept = default;
    // Takes ownership of fd (a negative fd owns nothing).
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    // open(2) of path, retried while interrupted; an invalid descriptor when it fails, with
    // errno telling why. O_CLOEXEC is always added.
    static FileDescriptor open(const std::filesystem::path& path, int flags, mode_t mode = 0);

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership and answers the descriptor.
    int release() noexcept;
    // Closes now (a failed close is ignored); later calls do nothing.
    void reset() noexcept;
    // Closes now, throwing SystemError(attempt) when the close reports a failure (a late write
    // error on some file systems); an interrupted close counts as closed.
    void closeChecked(const char* attempt);

  private:
    int fd_ = -1;
};

// Calls call until it does not fail with EINTR and answers its last result.
template <typename Call>
auto retryingInterrupted(Call call) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

// Writes every byte to fd; false (errno set) when a write fails.
bool writeAll(int fd, std::string_view bytes) noexcept;
// fsync(2) of fd; false (errno set) when it fails.
bool syncDescriptor(int fd) noexcept;

}  // namespace kavri
