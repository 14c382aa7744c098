/*
 * Reads a whole file into a string in 8192-byte chunks. The descriptor comes from OpenFile, which
 * throws when open fails and closes on destruction. Reading stops with no result as soon as the
 * total would pass the bound.
 */
#include "platform/system/FileReading.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors/SystemError.hpp"

namespace kavri {

namespace {

class OpenFile {
  public:
    explicit OpenFile(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) SystemError::throwLast("open the file");
    }
    ~OpenFile() { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const noexcept { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::optional<std::string> FileReading::wholeFile(const std::filesystem::path& path,
                                                  std::size_t maximumBytes) {
    const OpenFile file(path);
    std::string bytes;
    char chunk[8192];
    for (;;) {
        const ssize_t count = ::read(file.fd(), chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) continue;
            SystemError::throwLast("read the file");
        }
        if (count == 0) return bytes;
        // One byte past the bound is enough to know the file is too large.
        if (static_cast<std::size_t>(count) > maximumBytes - bytes.size()) return std::nullopt;
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
}

}  // namespace kavri
