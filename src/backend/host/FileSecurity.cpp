/*
 * Implements owner-only file operations by taking the current host primitives and combining them
 * with AtomicFileWriter. Plain writes restrict the file after the writer finishes. writeOwnerOnly
 * also restricts the temporary before its rename and then verifies the result. placeOwnerOnlyOnce
 * writes the bytes into a nameless O_TMPFILE file when the file system allows it, and into a
 * hidden pending file otherwise. It flushes as asked and then hard-links the file at the target,
 * so the target name appears only with the whole content.
 */
#include "backend/host/FileSecurity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "backend/host/CompanionHost.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/UuidText.hpp"

namespace kavri {

namespace {

// A bare file name has an empty parent, so "." stands in; this folder is opened for O_TMPFILE and
// synced after a placement.
std::filesystem::path folderOf(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

void flushExisting(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail if a symbolic link stands at the pending name.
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
    // Taken once, so the restriction below uses the same primitives even if another thread
    // replaces them meanwhile.
    const auto primitives = CompanionHost::primitives();
    if (option == WriteOption::atomic) {
        AtomicFileWriter::replace(toOwnerOnly, bytes);
    } else if (option == WriteOption::atomicUnflushed) {
        AtomicFileWriter::replaceUnflushed(toOwnerOnly, bytes);
    } else {
        AtomicFileWriter::createNew(toOwnerOnly, bytes, false);
    }
    primitives->restrictToOwner(toOwnerOnly);
}

void FileSecurity::writeOwnerOnly(std::string_view bytes, const std::filesystem::path& path,
                                  const AtomicFileWriter::Step& beforeReplace) {
    const auto primitives = CompanionHost::primitives();
    // The temporary is restricted inside the writer's pre-rename step, so the file never appears
    // at path with wider bits; a throw here comes before the rename.
    AtomicFileWriter::replace(path, bytes, [&](const std::filesystem::path& temporary) {
        primitives->restrictToOwner(temporary);
        if (beforeReplace) beforeReplace(temporary);
    });
    primitives->restrictToOwner(path);
    primitives->requireOwnerOnly(path, false);
}

namespace {

// The bytes in a new, nameless, owner-only file of the folder at path; none when the file
// system makes no nameless files.
FileDescriptor namelessFile(std::string_view bytes, const std::filesystem::path& folder) {
    FileDescriptor file(retryingInterrupted(
        [&] { return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }));
    if (!file) {
        // These two errors mean the file system makes no nameless files; the invalid descriptor
        // tells the caller to fall back to a pending name.
        if (errno == EOPNOTSUPP || errno == EISDIR) return file;
        SystemError::throwLast("create the pending file");
    }
    if (!writeAll(file.get(), bytes)) SystemError::throwLast("write the pending file");
    // Set explicitly because the creation mode passes through the umask: with umask 0277 the 0600
    // above would become 0400.
    if (retryingInterrupted([&] { return ::fchmod(file.get(), 0600); }) != 0)
        SystemError::throwLast("restrict the pending file");
    return file;
}

// Linking through the descriptor's name in /proc gives a nameless file its first name.
std::string linkableName(const FileDescriptor& file) {
    return "/proc/self/fd/" + std::to_string(file.get());
}

// The named form: a hidden pending file beside path, flushed as asked, hard-linked, always
// removed.
bool placeThroughPendingName(std::string_view bytes, const std::filesystem::path& path,
                             FileSecurity::Flush flush) {
    const auto primitives = CompanionHost::primitives();
    const auto folder = folderOf(path);
    std::string pendingName(1, '.');  // appended: GCC 12 at -O3 misreads string additions
    pendingName.append(randomUuidText()).append(".pending");
    const auto pending = folder / pendingName;
    // The pending file is unlinked on success and on failure alike. After a successful link the
    // target name keeps the data, and when placeNew returns false the occupant is left untouched.
    bool placed = false;
    AtomicFileWriter::createNew(pending, bytes, false);  // removes what it created when it fails
    try {
        primitives->restrictToOwner(pending);
        if (flush == FileSecurity::Flush::toDisk) flushExisting(pending);
        placed = primitives->placeNew(pending, path);
    } catch (...) {
        ::unlink(pending.c_str());
        throw;
    }
    ::unlink(pending.c_str());
    return placed;
}

}  // namespace

bool FileSecurity::placeOwnerOnlyOnce(std::string_view bytes, const std::filesystem::path& path,
                                      Flush flush) {
    const auto folder = folderOf(path);
    bool placed = false;
    // An invalid descriptor converts to false and selects the pending-name route.
    if (const FileDescriptor nameless = namelessFile(bytes, folder)) {
        // Syncing the nameless file before linking means the name appears only once its bytes are
        // on disk.
        if (flush == Flush::toDisk && !syncDescriptor(nameless.get())) {
            SystemError::throwLast("flush the pending file to disk");
        }
        placed = CompanionHost::primitives()->placeNew(linkableName(nameless), path);
    } else {
        placed = placeThroughPendingName(bytes, path, flush);
    }
    // The folder is synced only after a successful flushed placement, so that the new directory
    // entry itself persists.
    if (placed && flush == Flush::toDisk) AtomicFileWriter::syncFolder(folder);
    return placed;
}

}  // namespace kavri
