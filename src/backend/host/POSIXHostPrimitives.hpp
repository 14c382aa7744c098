#pragma once
// The host primitives over POSIX and Linux: lstat/fchmodat for owner-only checks, flock(2) on
// close-on-exec descriptors for locks, link(2) for place-once, /proc for processes, statvfs for
// free space. Keeps no state; any thread.

#include <functional>

#include "backend/host/CompanionHostPrimitives.hpp"

namespace kavri {

class POSIXHostPrimitives : public CompanionHostPrimitives {
  public:
    using InterfaceNaming = std::function<std::optional<std::string>()>;

    // primaryInterface names the primary network interface and must be safe to call from any
    // thread; by default the interface of the kernel's default route.
    POSIXHostPrimitives();
    explicit POSIXHostPrimitives(InterfaceNaming primaryInterface);

    void createOwnerOnlyDirectory(const std::filesystem::path& path,
                                  bool withIntermediateDirectories) override;
    void restrictToOwner(const std::filesystem::path& path) override;
    void requireOwnerOnly(const std::filesystem::path& path, bool directory) override;
    std::unique_ptr<CompanionFileLock> tryLock(const std::filesystem::path& path,
                                               bool exclusive) override;
    // Process operations refuse identifiers below 1, which would name a process group or every
    // process: none, false, or nothing sent.
    std::optional<std::string> executablePath(ProcessID pid) override;
    bool isRunning(ProcessID pid) override;
    void askToEnd(ProcessID pid) override;
    void forceEnd(ProcessID pid) override;
    std::optional<std::int64_t> availableBytes(const std::filesystem::path& path) override;
    bool placeNew(const std::filesystem::path& source,
                  const std::filesystem::path& destination) override;
    std::optional<std::string> primaryInterfaceName() override;

  private:
    InterfaceNaming primaryInterface_;
};

}  // namespace kavri
