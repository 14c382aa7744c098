#include "platform/system/AtomicFileWriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/errors/SystemError.hpp"

namespace kavri {

namespace {

// Closes a descriptor once, on the error paths too.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting a failed close (a late write error on some file systems).
    void closeChecked(const char* attempt) {
        const int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) SystemError::throwLast(attempt);
    }

  private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

void writeAll(int fd, std::string_view bytes) {
    const char* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            SystemError::throwLast("write the file");
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
}

void syncDescriptor(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) SystemError::throwLast("flush the file to disk");
    }
}

std::filesystem::path folderOf(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

void AtomicFileWriter::replace(const std::filesystem::path& path, std::string_view bytes,
                               const Step& beforeReplace) {
    const auto folder = folderOf(path);
    // Built by appending: GCC 12 at -O3 misreads a chain of string additions (-Wrestrict).
    std::string hidden(1, '.');
    hidden.append(path.filename().string()).append(".XXXXXX");
    const std::string pattern = (folder / hidden).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    Descriptor file(::mkostemp(name.data(), O_CLOEXEC));
    if (file.get() < 0) SystemError::throwLast("create a temporary file");
    const std::filesystem::path temporary(name.data());
    try {
        writeAll(file.get(), bytes);
        syncDescriptor(file.get());
        file.closeChecked("close the temporary file");
        if (beforeReplace) beforeReplace(temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            SystemError::throwLast("replace the file");
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    syncFolder(folder);
}

void AtomicFileWriter::createNew(const std::filesystem::path& path, std::string_view bytes,
                                 bool flush) {
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.get() < 0) SystemError::throwLast("create the file");
    try {
        writeAll(file.get(), bytes);
        if (flush) syncDescriptor(file.get());
        file.closeChecked("close the file");
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

void AtomicFileWriter::syncFolder(const std::filesystem::path& folder) {
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) SystemError::throwLast("open the folder");
    while (::fsync(directory.get()) != 0) {
        if (errno == EINVAL) return;
        if (errno != EINTR) SystemError::throwLast("flush the folder to disk");
    }
}

}  // namespace kavri
