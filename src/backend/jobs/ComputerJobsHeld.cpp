/*
 * Finds and holds the computer-wide lock files through the host's tryLock. any and lockRefused
 * test by taking a lock and releasing it at once, while hold keeps a shared one. An exception from
 * tryLock counts as a file that cannot be opened: it refuses nothing and holds nothing.
 */
#include "backend/jobs/ComputerJobsHeld.hpp"

#include <chrono>
#include <thread>

#include "backend/host/CompanionHost.hpp"

namespace kavri {

namespace {

constexpr int holdTries = 1000;
constexpr auto holdPause = std::chrono::milliseconds(1);

}  // namespace

ComputerJobsHeld ComputerJobsHeld::forJobLine(const std::filesystem::path& jobLine) {
    return {jobLine.parent_path() / jobsFileName};
}

ComputerJobsHeld ComputerJobsHeld::forRecordingBeside(const std::filesystem::path& file) {
    return {file.parent_path() / recordingFileName};
}

ComputerJobsHeld ComputerJobsHeld::forModelsRoot(const std::filesystem::path& modelsRoot) {
    return {modelsRoot / installsFileName};
}

bool ComputerJobsHeld::any() const {
    return lockRefused(file, true);
}

bool ComputerJobsHeld::lockRefused(const std::filesystem::path& file, bool exclusive) {
    try {
        auto lock = CompanionHost::primitives()->tryLock(file, exclusive);
        // A null lock means another holder excludes this kind of try.
        if (!lock) return true;
        lock->release();
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

std::unique_ptr<CompanionFileLock> ComputerJobsHeld::hold() const {
    const auto primitives = CompanionHost::primitives();
    for (int attempt = 1; attempt <= holdTries; ++attempt) {
        try {
            if (auto lock = primitives->tryLock(file, false)) return lock;
        } catch (const std::exception&) {
            return nullptr;
        }
        // An exclusive test of another program holds the file only for a moment.
        if (attempt < holdTries) std::this_thread::sleep_for(holdPause);
    }
    return nullptr;
}

}  // namespace kavri
