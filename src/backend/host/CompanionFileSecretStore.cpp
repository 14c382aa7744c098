/*
 * Keeps each secret as one owner-only file in an owner-only folder, naming the file by the
 * hexadecimal form of the item's name. Every operation first maps the name to its file, so a bad
 * name fails before any file is touched. Each operation also checks the folder's ownership again
 * before use. Writes go through FileSecurity::writeOwnerOnly, and removeAbandonedWrites has
 * AtomicFileWriter delete leftover temporary files.
 */
#include "backend/host/CompanionFileSecretStore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/FileSecurity.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

bool entryExists(const std::filesystem::path& path) {
    // lstat examines the entry itself, so a dangling symbolic link still counts as existing.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT) return false;
    // Any failure other than ENOENT, such as EACCES, throws rather than reading as missing.
    SystemError::throwLast("examine the secret's file");
}

}  // namespace

CompanionFileSecretStore::CompanionFileSecretStore(std::filesystem::path folder,
                                                   AtomicFileWriter::Step beforeReplace)
    : folder_(std::move(folder)), beforeReplace_(std::move(beforeReplace)) {
    // A missing folder is created together with its parents, and the result must then pass the
    // owner-only check.
    if (!entryExists(folder_)) FileSecurity::createOwnerOnlyDirectory(folder_, true);
    FileSecurity::requireOwnerOnlyDirectory(folder_);
}

std::filesystem::path CompanionFileSecretStore::itemFile(const std::string& name) const {
    if (name.empty() || name.size() > maximumNameBytes) {
        throw CompanionBackendError::invalidCredential();
    }
    // Hex doubles the length, so a 120-byte name gives a 240-character file name. A "/" or ".."
    // inside a name cannot form a path, because only hex digits appear.
    return folder_ / lowerHex(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
}

std::optional<std::vector<std::uint8_t>> CompanionFileSecretStore::read(const std::string& name) {
    const auto file = itemFile(name);
    // The folder is checked again on every call, since it may have changed after construction.
    FileSecurity::requireOwnerOnlyDirectory(folder_);
    if (!entryExists(file)) return std::nullopt;
    FileSecurity::requireOwnerOnlyFile(file);
    // The file is an owner-only regular file here: none means too large or unreadable.
    const auto bytes = WholeFile::read(file, maximumItemBytes, WholeFile::Longer::refuse,
                                       WholeFile::FinalLink::refuse);
    if (!bytes) throw CompanionBackendError::invalidOwnerOnlyState();
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

void CompanionFileSecretStore::write(const std::string& name,
                                     const std::vector<std::uint8_t>& bytes) {
    const auto file = itemFile(name);
    // The size is checked before anything on disk is touched.
    if (bytes.size() > maximumItemBytes) throw CompanionBackendError::invalidCredential();
    FileSecurity::requireOwnerOnlyDirectory(folder_);
    FileSecurity::writeOwnerOnly(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), file,
        beforeReplace_);
}

void CompanionFileSecretStore::remove(const std::string& name) {
    const auto file = itemFile(name);
    FileSecurity::requireOwnerOnlyDirectory(folder_);
    // An item that is already missing counts as removed.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        SystemError::throwLast("remove the secret's file");
    }
}

void CompanionFileSecretStore::removeAbandonedWrites(
    const std::vector<std::string>& names) const noexcept {
    for (const std::string& name : names) {
        try {
            // itemFile throws invalidCredential for an empty or overlong name, and the catch below
            // skips that name.
            AtomicFileWriter::removeLeftovers(itemFile(name));
        } catch (const std::exception&) {
            // No item has such a name.
        }
    }
}

}  // namespace kavri
