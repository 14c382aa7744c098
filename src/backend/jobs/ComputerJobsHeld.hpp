#pragma once
// A lock file whose shared holders tell every program of the computer that a phone job, a
// recording or a model install is held. Many programs may hold it at once; only an exclusive try
// tells whether anybody does. Files go through the process-wide host primitives (created 0600
// when missing). Any thread.

#include <filesystem>
#include <memory>

#include "backend/host/CompanionFileLock.hpp"

namespace kavri {

struct ComputerJobsHeld {
    static constexpr const char* jobsFileName = "jobs-held.lock";
    static constexpr const char* recordingFileName = "recording-held.lock";
    static constexpr const char* installsFileName = "installs-held.lock";

    std::filesystem::path file;

    // "jobs-held.lock" in the folder of the given job-line file.
    static ComputerJobsHeld forJobLine(const std::filesystem::path& jobLine);
    // "recording-held.lock" in the folder of the given file.
    static ComputerJobsHeld forRecordingBeside(const std::filesystem::path& file);
    // "installs-held.lock" inside the given models folder.
    static ComputerJobsHeld forModelsRoot(const std::filesystem::path& modelsRoot);

    // Whether some program holds the file: an exclusive try is refused. A file that cannot be
    // opened is held by nobody. Leaves the file as it found it.
    bool any() const;
    // Whether a try of the given kind on file is refused, that is another holder excludes it; a
    // lock given is released at once, and a file that cannot be opened refuses nothing.
    static bool lockRefused(const std::filesystem::path& file, bool exclusive);
    // Becomes one of the shared holders for as long as the answer is kept: tries up to 1,000
    // times, 1 ms apart; none after that, or at once when the file cannot be opened.
    std::unique_ptr<CompanionFileLock> hold() const;
};

}  // namespace kavri
