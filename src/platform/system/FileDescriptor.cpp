/*
 * Implements the owned descriptor's moves, opening and closing, plus write and fsync helpers that
 * retry interrupted calls through retryingInterrupted.
 */
#include "platform/system/FileDescriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/errors/SystemError.hpp"

namespace kavri {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // A self-move is skipped, since reset would otherwise close the descriptor about to be taken.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor FileDescriptor::open(const std::filesystem::path& path, int flags, mode_t mode) {
    return FileDescriptor(
        retryingInterrupted([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

int FileDescriptor::release() noexcept {
    return std::exchange(fd_, -1);
}

void FileDescriptor::reset() noexcept {
    // Never retried: on Linux the descriptor is gone even when close reports EINTR.
    if (const int fd = release(); fd >= 0) ::close(fd);
}

// release comes first, so the object owns nothing even when the throw follows. An EINTR from close
// is treated as closed.
void FileDescriptor::closeChecked(const char* attempt) {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) SystemError::throwLast(attempt);
}

bool writeAll(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written =
            retryingInterrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (written < 0) return false;
        // After a short write the rest stays in bytes for the next round: a 10-byte view written
        // as 6 and then 4 takes two calls.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool syncDescriptor(int fd) noexcept {
    return retryingInterrupted([&] { return ::fsync(fd); }) == 0;
}

}  // namespace kavri
