/*
 * Carries out the host primitives with POSIX and Linux calls: owner-only checks and mode
 * tightening, non-blocking flock locks, process lookup and signals, free space, link-based
 * placement and the primary interface name. The only state is the naming function fixed at
 * construction. A broken owner-only layout throws invalidOwnerOnlyState, while a failing fchmodat
 * reports the system error.
 */
#include "backend/host/POSIXHostPrimitives.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "backend/host/CompanionBackendError.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/DefaultRoute.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/HardwareFacts.hpp"
#include "platform/system/OwnerOnlyFolder.hpp"

namespace kavri {

namespace {

// With these modes only the owner has access: group and other bits are zero, which
// requireOwnerOnly tests with the mask 077.
constexpr mode_t ownerOnlyFolder = 0700;
constexpr mode_t ownerOnlyFile = 0600;

}  // namespace

// The lambda asks DefaultRoute on each call, so the name is never cached.
POSIXHostPrimitives::POSIXHostPrimitives()
    : POSIXHostPrimitives([] { return DefaultRoute::interfaceName(); }) {}

POSIXHostPrimitives::POSIXHostPrimitives(InterfaceNaming primaryInterface)
    : primaryInterface_(std::move(primaryInterface)) {}

void POSIXHostPrimitives::createOwnerOnlyDirectory(const std::filesystem::path& path,
                                                   bool withIntermediateDirectories) {
    OwnerOnlyFolder::make(path, withIntermediateDirectories);
}

// lstat judges the entry itself and not a link's target. An entry owned by another user throws
// before any change.
void POSIXHostPrimitives::restrictToOwner(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw CompanionBackendError::invalidOwnerOnlyState();
    // Another user's entry is a violation in itself; it is never changed (not even by root).
    if (info.st_uid != ::geteuid()) throw CompanionBackendError::invalidOwnerOnlyState();
    // A directory gets 0700. Anything else gets 0600.
    const mode_t mode = S_ISDIR(info.st_mode) ? ownerOnlyFolder : ownerOnlyFile;
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
        SystemError::throwLast("restrict the entry to its owner");
    }
}

// lstat does not follow links, so a symbolic link fails both type checks.
void POSIXHostPrimitives::requireOwnerOnly(const std::filesystem::path& path, bool directory) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw CompanionBackendError::invalidOwnerOnlyState();
    const bool rightType = directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
    // Example: mode 0640 gives 0640 & 077 = 040, so the entry is refused.
    if (info.st_uid != ::geteuid() || !rightType || (info.st_mode & 077) != 0) {
        throw CompanionBackendError::invalidOwnerOnlyState();
    }
}

// O_CREAT creates a missing lock file with mode 0600, but it cannot create a missing folder.
std::unique_ptr<CompanionFileLock> POSIXHostPrimitives::tryLock(const std::filesystem::path& path,
                                                                bool exclusive) {
    auto file = std::make_shared<FileDescriptor>(
        FileDescriptor::open(path, O_RDWR | O_CREAT, ownerOnlyFile));
    // An open that fails, for example in a missing folder, throws rather than answering null.
    if (!*file) throw CompanionBackendError::invalidOwnerOnlyState();
    const int fd = file->get();
    // LOCK_NB makes contention answer null at once instead of waiting.
    if (retryingInterrupted(
            [&] { return ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB); }) != 0) {
        return nullptr;
    }
    // The descriptor closes when the lock object and its release action are gone.
    return std::make_unique<CompanionFileLock>([file] {
        ::flock(file->get(), LOCK_UN);
        file->reset();
    });
}

// Identifiers below 1 are refused before /proc is read.
std::optional<std::string> POSIXHostPrimitives::executablePath(ProcessID pid) {
    if (pid < 1) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[4096];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink adds no terminator. A result that fills all 4096 bytes may be cut short, so it is
    // refused, as are errors and an empty result.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

// Signal 0 only checks that the process exists and may be signalled. A process that cannot be
// signalled answers false.
bool POSIXHostPrimitives::isRunning(ProcessID pid) {
    return pid >= 1 && ::kill(pid, 0) == 0;
}

void POSIXHostPrimitives::askToEnd(ProcessID pid) {
    if (pid >= 1) ::kill(pid, SIGTERM);
}

void POSIXHostPrimitives::forceEnd(ProcessID pid) {
    if (pid >= 1) ::kill(pid, SIGKILL);
}

std::optional<std::int64_t> POSIXHostPrimitives::availableBytes(const std::filesystem::path& path) {
    return HardwareFacts::availableDiskBytes(path);
}

// linkat never replaces an existing name, so an existing destination is left untouched.
bool POSIXHostPrimitives::placeNew(const std::filesystem::path& source,
                                   const std::filesystem::path& destination) {
    // Following source lets a nameless file be linked through its /proc/self/fd entry.
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    // EEXIST means the destination was taken, so the answer is false. Any other failure, such as a
    // missing source, throws.
    if (errno == EEXIST) return false;
    throw CompanionBackendError::invalidOwnerOnlyState();
}

// An empty naming function, for example one built from nullptr, gives none.
std::optional<std::string> POSIXHostPrimitives::primaryInterfaceName() {
    return primaryInterface_ ? primaryInterface_() : std::nullopt;
}

}  // namespace kavri
