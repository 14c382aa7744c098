#include "backend/host/FileSecurity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "backend/host/CompanionHost.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/AtomicFileWriter.hpp"

namespace kavri {

namespace {

// The standard text of a fresh random (version 4) UUID, in capitals.
std::string randomUuidText() {
    auto bytes = secureRandomBytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::filesystem::path folderOf(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

void flushExisting(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) SystemError::throwLast("open the pending file");
    int error = 0;
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    ::close(fd);
    if (error != 0) throw SystemError("flush the pending file to disk", error);
}

}  // namespace

void FileSecurity::createOwnerOnlyDirectory(const std::filesystem::path& path,
                                            bool withIntermediateDirectories) {
    CompanionHost::primitives()->createOwnerOnlyDirectory(path, withIntermediateDirectories);
}

void FileSecurity::restrictToOwner(const std::filesystem::path& path) {
    CompanionHost::primitives()->restrictToOwner(path);
}

void FileSecurity::requireOwnerOnlyDirectory(const std::filesystem::path& path) {
    CompanionHost::primitives()->requireOwnerOnly(path, true);
}

void FileSecurity::requireOwnerOnlyFile(const std::filesystem::path& path) {
    CompanionHost::primitives()->requireOwnerOnly(path, false);
}

void FileSecurity::write(std::string_view bytes, const std::filesystem::path& toOwnerOnly,
                         WriteOption option) {
    const auto primitives = CompanionHost::primitives();
    if (option == WriteOption::atomic) {
        AtomicFileWriter::replace(toOwnerOnly, bytes);
    } else {
        AtomicFileWriter::createNew(toOwnerOnly, bytes, false);
    }
    primitives->restrictToOwner(toOwnerOnly);
}

void FileSecurity::writeOwnerOnly(std::string_view bytes, const std::filesystem::path& path) {
    const auto primitives = CompanionHost::primitives();
    AtomicFileWriter::replace(path, bytes, [&](const std::filesystem::path& temporary) {
        primitives->restrictToOwner(temporary);
    });
    primitives->restrictToOwner(path);
    primitives->requireOwnerOnly(path, false);
}

bool FileSecurity::placeOwnerOnlyOnce(std::string_view bytes, const std::filesystem::path& path) {
    const auto primitives = CompanionHost::primitives();
    const auto folder = folderOf(path);
    std::string pendingName(1, '.');  // appended: GCC 12 at -O3 misreads string additions
    pendingName.append(randomUuidText()).append(".pending");
    const auto pending = folder / pendingName;
    bool placed = false;
    AtomicFileWriter::createNew(pending, bytes, false);  // removes what it created when it fails
    try {
        primitives->restrictToOwner(pending);
        flushExisting(pending);
        placed = primitives->placeNew(pending, path);
        if (placed) AtomicFileWriter::syncFolder(folder);
    } catch (...) {
        ::unlink(pending.c_str());
        throw;
    }
    ::unlink(pending.c_str());
    return placed;
}

}  // namespace kavri
