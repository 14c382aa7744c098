/*
 * Answers the process and system queries inline with empty results: a process never has a path and
 * never runs, ending it does nothing, and free space and the primary interface stay unknown. The
 * file operations are defined out of line.
 */
#pragma once
// Host primitives for a host without these facilities: every file operation throws
// CompanionBackendError::invalidOwnerOnlyState and no process is ever seen.

#include "backend/host/CompanionHostPrimitives.hpp"

namespace kavri {

class UnavailableHostPrimitives final : public CompanionHostPrimitives {
  public:
    void createOwnerOnlyDirectory(const std::filesystem::path& path,
                                  bool withIntermediateDirectories) override;
    void restrictToOwner(const std::filesystem::path& path) override;
    void requireOwnerOnly(const std::filesystem::path& path, bool directory) override;
    std::unique_ptr<CompanionFileLock> tryLock(const std::filesystem::path& path,
                                               bool exclusive) override;
    std::optional<std::string> executablePath(ProcessID) override { return std::nullopt; }
    bool isRunning(ProcessID) override { return false; }
    // Both ending calls return without effect; isRunning already reports false for every process.
    void askToEnd(ProcessID) override {}
    void forceEnd(ProcessID) override {}
    // None here, not zero: no free-space figure is known.
    std::optional<std::int64_t> availableBytes(const std::filesystem::path&) override {
        return std::nullopt;
    }
    bool placeNew(const std::filesystem::path& source,
                  const std::filesystem::path& destination) override;
    std::optional<std::string> primaryInterfaceName() override { return std::nullopt; }
};

}  // namespace kavri
