#include "platform/system/WholeFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/errors/SystemError.hpp"
#include "platform/system/FileDescriptor.hpp"

namespace kavri {

std::optional<std::string> WholeFile::read(const std::filesystem::path& path,
                                           std::size_t maximumBytes, Longer longer,
                                           FinalLink link) {
    // Non-blocking, so that a FIFO at the name cannot hang the open; it is refused below.
    const int flags = O_RDONLY | O_NONBLOCK | (link == FinalLink::refuse ? O_NOFOLLOW : 0);
    const FileDescriptor file = FileDescriptor::open(path, flags);
    if (!file) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string bytes;
    char buffer[64 * 1024];
    // One byte beyond the bound tells a longer file from one of exactly maximumBytes.
    while (bytes.size() <= maximumBytes) {
        const std::size_t wanted = std::min(sizeof buffer, maximumBytes + 1 - bytes.size());
        const ssize_t count =
            retryingInterrupted([&] { return ::read(file.get(), buffer, wanted); });
        if (count < 0) return std::nullopt;
        if (count == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    if (longer == Longer::refuse) return std::nullopt;
    bytes.resize(maximumBytes);
    return bytes;
}

std::optional<std::string> WholeFile::readSized(const std::filesystem::path& path,
                                                std::size_t maximumBytes) {
    const FileDescriptor file = FileDescriptor::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!file) SystemError::throwLast("open the file");
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) SystemError::throwLast("examine the file");
    if (!S_ISREG(info.st_mode)) throw SystemError("read the file", EINVAL);
    if (static_cast<std::uintmax_t>(info.st_size) > maximumBytes) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    // One byte beyond the bound tells a file that grew from one of exactly maximumBytes.
    for (;;) {
        if (filled == bytes.size()) bytes.resize(std::min(bytes.size() + 4096, maximumBytes + 1));
        const ssize_t count = retryingInterrupted(
            [&] { return ::read(file.get(), bytes.data() + filled, bytes.size() - filled); });
        if (count < 0) SystemError::throwLast("read the file");
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
        if (filled > maximumBytes) return std::nullopt;
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace kavri
