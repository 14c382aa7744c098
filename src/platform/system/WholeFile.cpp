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

namespace {

// A regular file opened for a sized read, with the size it claims now.
struct SizedFile {
    FileDescriptor file;
    std::uintmax_t size = 0;
};

SizedFile openSized(const std::filesystem::path& path) {
    SizedFile sized{FileDescriptor::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW)};
    if (!sized.file) SystemError::throwLast("open the file");
    struct stat info {};
    if (::fstat(sized.file.get(), &info) != 0) SystemError::throwLast("examine the file");
    if (!S_ISREG(info.st_mode)) throw SystemError("read the file", EINVAL);
    sized.size = static_cast<std::uintmax_t>(info.st_size);
    return sized;
}

std::size_t readSome(const FileDescriptor& file, void* into, std::size_t count) {
    const ssize_t read = retryingInterrupted([&] { return ::read(file.get(), into, count); });
    if (read < 0) SystemError::throwLast("read the file");
    return static_cast<std::size_t>(read);
}

// Fills the buffer from the file until it is full or the file ends; the count filled.
std::size_t fill(const FileDescriptor& file, std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const std::size_t count = readSome(file, buffer.data() + filled, buffer.size() - filled);
        if (count == 0) break;
        filled += count;
    }
    return filled;
}

// True when the file has more bytes.
bool hasMore(const FileDescriptor& file) {
    std::uint8_t probe = 0;
    return readSome(file, &probe, 1) != 0;
}

}  // namespace

std::optional<std::string> WholeFile::readSized(const std::filesystem::path& path,
                                                std::size_t maximumBytes) {
    const SizedFile sized = openSized(path);
    if (sized.size > maximumBytes) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(sized.size), '\0');
    const std::size_t filled =
        fill(sized.file, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    if (filled < bytes.size()) {
        bytes.resize(filled);
        return bytes;
    }
    // A file that grew while it was read is taken on up to the bound through a buffer on the
    // stack, so a file that held what it claimed costs one empty read and no copy.
    char more[4096];
    for (;;) {
        const std::size_t count =
            readSome(sized.file, more, std::min(sizeof more, maximumBytes + 1 - bytes.size()));
        if (count == 0) return bytes;
        bytes.append(more, count);
        if (bytes.size() > maximumBytes) return std::nullopt;
    }
}

std::optional<std::size_t> WholeFile::readSizedInto(const std::filesystem::path& path,
                                                    std::span<std::uint8_t> buffer) {
    const SizedFile sized = openSized(path);
    if (sized.size > buffer.size()) return std::nullopt;
    const std::size_t filled = fill(sized.file, buffer);
    if (filled == buffer.size() && hasMore(sized.file)) return std::nullopt;
    return filled;
}

}  // namespace kavri
