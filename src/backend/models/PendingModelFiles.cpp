/*
 * Keeps the per-package pending folders under "<models>/pending", where interrupted installs leave
 * files to resume from. Each package folder mirrors its placed folder's name. A file streams into
 * "<name>.partial" and lies under "<name>" once checked. `holdsWhole`, `partialBytes` and
 * `bytesPresent` read what is there. `sweep`, `leave` and `clear` delete what cannot be resumed.
 * Every clean-up ends with `dropWhenEmpty`, which depends on the file system refusing to remove a
 * non-empty directory.
 */
#include "backend/models/PendingModelFiles.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "backend/models/InstalledModelPackage.hpp"
#include "platform/system/FolderTree.hpp"

namespace kavri {

namespace {

namespace fs = std::filesystem;

// Any error, a missing file included, gives none, so callers treat absent and unreadable files
// alike.
std::optional<std::int64_t> pendingSize(const fs::path& file) {
    std::error_code failed;
    const auto size = fs::file_size(file, failed);
    if (failed) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

// Errors are swallowed: a non-empty directory or a busy file simply stays.
void removePendingEntry(const fs::path& entry) {
    std::error_code ignored;
    fs::remove(entry, ignored);
}

// Deletes the empty files of a package's pending folder, then the folder when nothing is left in
// it. Never follows a symbolic link.
void dropEmptyFiles(const fs::path& folder) {
    // Iteration stops at the first error. Files already removed stay removed and the rest are
    // left.
    std::error_code failed;
    for (auto entry = fs::directory_iterator(folder, failed);
         !failed && entry != fs::directory_iterator(); entry.increment(failed)) {
        std::error_code unread;
        // symlink_status does not follow links, so a link is never sized or deleted through. A
        // failed size read leaves `unread` set and skips the entry.
        if (entry->symlink_status(unread).type() == fs::file_type::regular &&
            entry->file_size(unread) == 0 && !unread) {
            removePendingEntry(entry->path());
        }
    }
    // Only an empty folder goes: rmdir(2) refuses any other.
    removePendingEntry(folder);
}

}  // namespace

// Only builds the path; nothing is created until an install writes there.
PendingModelFiles::PendingModelFiles(const fs::path& models) : root_(models / folderName) {}

// Same relative directory that InstalledModelPackage gives the placed package, rooted at the
// pending folder instead.
fs::path PendingModelFiles::folder(const ModelCatalog::Entry& package) const {
    return InstalledModelPackage(root_, package).directory();
}

fs::path PendingModelFiles::partial(const ModelCatalog::Entry& package,
                                    const ModelCatalog::File& file) const {
    return folder(package) / (file.name + std::string(partialSuffix));
}

fs::path PendingModelFiles::checked(const ModelCatalog::Entry& package,
                                    const ModelCatalog::File& file) const {
    return folder(package) / file.name;
}

bool PendingModelFiles::holdsWhole(const ModelCatalog::Entry& package,
                                   const ModelCatalog::File& file) const {
    const auto path = checked(package, file);
    // The size check comes first so a file of the wrong length is never hashed. For example, a
    // 100-byte catalog file found at 100 bytes with the wrong digest is deleted and false is
    // returned.
    const auto size = pendingSize(path);
    if (!size) return false;
    if (*size == file.byteCount && InstalledModelPackage::sha256(path) == file.sha256) return true;
    removePendingEntry(path);
    return false;
}

std::int64_t PendingModelFiles::partialBytes(const ModelCatalog::Entry& package,
                                             const ModelCatalog::File& file) const {
    const auto size = pendingSize(partial(package, file)).value_or(0);
    // An overlong partial counts as nothing, so the next fetch starts from byte 0. With byteCount
    // 100, a 40-byte partial gives 40 and a 120-byte one gives 0.
    return size > file.byteCount ? 0 : size;
}

std::int64_t PendingModelFiles::bytesPresent(const ModelCatalog::Entry& package) const {
    std::int64_t present = 0;
    for (const auto& file : package.files) {
        const auto size = pendingSize(checked(package, file));
        // A checked file wins over its partial and is capped at the catalog size. A 150-byte
        // checked file of a 100-byte entry counts 100.
        present += size ? std::min(*size, file.byteCount) : partialBytes(package, file);
    }
    return present;
}

void PendingModelFiles::sweep() const {
    std::error_code failed;
    for (auto entry = fs::directory_iterator(root_, failed);
         !failed && entry != fs::directory_iterator(); entry.increment(failed)) {
        std::error_code unread;
        // Only real directories directly under the root are cleaned; links to directories are
        // skipped.
        if (entry->symlink_status(unread).type() == fs::file_type::directory) {
            dropEmptyFiles(entry->path());
        }
    }
    dropWhenEmpty();
}

void PendingModelFiles::leave(const ModelCatalog::Entry& package, Ending ending,
                              const ModelCatalog::File* provedWrong) const {
    // A cancel keeps nothing, checked files included.
    if (ending == Ending::cancelled) {
        clear(package);
        return;
    }
    // Only the wrong file's partial goes; other partials and checked files stay for the next
    // install.
    if (provedWrong != nullptr) removePendingEntry(partial(package, *provedWrong));
    dropEmptyFiles(folder(package));
    dropWhenEmpty();
}

void PendingModelFiles::clear(const ModelCatalog::Entry& package) const {
    // If the removal throws, dropWhenEmpty is not reached and the pending root stays.
    FolderTree::remove(folder(package));
    dropWhenEmpty();
}

void PendingModelFiles::dropWhenEmpty() const {
    // fs::remove fails on a non-empty directory and the error is ignored, so this only ever
    // removes an empty root.
    removePendingEntry(root_);
}

}  // namespace kavri
