#include "backend/host/FileSecurity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "backend/host/CompanionHost.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/UuidText.hpp"

namespace kavri {

namespace {

std::filesystem::path folderOf(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

void flushExisting(const std::filesystem::path& path) {
    const FileDescriptor file = FileDescriptor::open(path, O_WRONLY | O_NOFOLLOW);
    if (!file) SystemError::throwLast("open the pending file");
    if (!syncDescriptor(file.get())) SystemError::throwLast("flush the pending file to disk");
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
