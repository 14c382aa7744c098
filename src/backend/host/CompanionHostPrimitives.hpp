#pragma once
// The one replaceable set of host operations: owner-only folders and files, advisory locks,
// process checks and ends, free space, place-once by hard link. Owner-only means folders 0700
// and files 0600, owned by the effective user, with no group or other permission bits; every
// violation and every refused host operation throws CompanionBackendError::invalidOwnerOnlyState.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backend/host/CompanionFileLock.hpp"

namespace kavri {

using ProcessID = std::int32_t;

class CompanionHostPrimitives {
  public:
    virtual ~CompanionHostPrimitives() = default;

    // Creates a 0700 folder (and its missing parents when asked); the system's failure passes on.
    virtual void createOwnerOnlyDirectory(const std::filesystem::path& path,
                                          bool withIntermediateDirectories) = 0;
    // Sets 0700 on a folder and 0600 on anything else, never following a final symbolic link;
    // invalidOwnerOnlyState when nothing is there or the entry belongs to another user, the
    // system's failure otherwise.
    virtual void restrictToOwner(const std::filesystem::path& path) = 0;
    // Passes only for an entry (not followed) of the effective user, of the expected type, with
    // no group or other bits; invalidOwnerOnlyState otherwise.
    virtual void requireOwnerOnly(const std::filesystem::path& path, bool directory) = 0;
    // A non-blocking advisory whole-file lock, shared or exclusive; none while another holder
    // excludes it (two tries in one process exclude each other too). The lock file is created
    // 0600 when missing; invalidOwnerOnlyState when it cannot be opened.
    virtual std::unique_ptr<CompanionFileLock> tryLock(const std::filesystem::path& path,
                                                       bool exclusive) = 0;
    // The program file a process runs; none when it cannot be read.
    virtual std::optional<std::string> executablePath(ProcessID pid) = 0;
    // True when the process exists and may be signalled.
    virtual bool isRunning(ProcessID pid) = 0;
    // Asks the process to end (SIGTERM).
    virtual void askToEnd(ProcessID pid) = 0;
    // Ends the process at once (SIGKILL).
    virtual void forceEnd(ProcessID pid) = 0;
    // Bytes still available on the volume of path; none when it cannot be read.
    virtual std::optional<std::int64_t> availableBytes(const std::filesystem::path& path) = 0;
    // Hard-links source (followed when it is a symbolic link, so a nameless file's
    // /proc/self/fd entry gets its first name) at destination: true when placed, false when
    // something already stands there; invalidOwnerOnlyState for any other failure.
    virtual bool placeNew(const std::filesystem::path& source,
                          const std::filesystem::path& destination) = 0;
    // The name of the computer's primary network interface, when known.
    virtual std::optional<std::string> primaryInterfaceName() = 0;
    // The machine's physical memory in bytes, as the operating system reports it.
    virtual std::uint64_t physicalMemory();
};

}  // namespace kavri
