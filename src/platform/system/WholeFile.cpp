#include "platform/system/WholeFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

}  // namespace kavri
