#pragma once
// Whether the backend is at rest right now: no program holds a phone job, a recording or a model
// install, and no job holds the job line. Answered from the lock files through which the
// programs announce such work, so it works from any program that knows the folder layout. The
// answer is a snapshot; the test changes nothing and leaves every lock as it found it (a missing
// lock file is created empty, 0600). Any thread.

#include <filesystem>
#include <vector>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/jobs/ComputerJobsHeld.hpp"

namespace kavri {

struct BackendAtRest {
    std::filesystem::path jobLine;
    // "recording-held.lock" and "jobs-held.lock" in the state folder, then "installs-held.lock"
    // in the models folder.
    std::vector<ComputerJobsHeld> held;

    explicit BackendAtRest(const CompanionApplicationSupportLayout& layout);
    BackendAtRest(const std::filesystem::path& state, const std::filesystem::path& models);

    // False while any holder file or the job line is held; a file that cannot be opened counts
    // as held by nobody.
    bool now() const;
};

}  // namespace kavri
