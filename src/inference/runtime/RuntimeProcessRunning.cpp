/*
 * Gives the default bodies behind the run contract: the duration-based run limit, the two-action
 * run forwarding to the full one, and workspace placement delegated to RuntimeWorkspaces.
 */
#include "inference/runtime/RuntimeProcessRunning.hpp"

#include <algorithm>

#include "inference/runtime/RuntimeWorkspaces.hpp"

namespace kavri {

// Seconds from milliseconds halved (ms / 2000), floored at runLimit: 4,800,000 ms gives 2400 s,
// while 3,600,000 ms gives 1800 and a zero or negative duration falls back to runLimit.
double RuntimeRunLimits::forDuration(std::int64_t durationMilliseconds) noexcept {
    return std::max(static_cast<double>(durationMilliseconds) / 2000.0, runLimit);
}

RuntimeProcessOutcome RuntimeProcessRunning::run(
    const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    const std::filesystem::path& workspace,
    const std::shared_ptr<TranscriptionCancellation>& cancellation, double limit,
    const LineAction& standardErrorLine) {
    // An empty LineAction stands for "no standard-output action"; the overriding run receives it
    // in place of one.
    return run(executable, arguments, workspace, cancellation, limit, standardErrorLine, {});
}

std::filesystem::path RuntimeProcessRunning::workspaceRoot() const {
    return RuntimeWorkspaces::privateRoot();
}

std::string RuntimeProcessRunning::programOutput(std::string bytes) const {
    return bytes;
}

// Goes through the virtual workspaceRoot, so an implementation's own root also decides where
// makeWorkspace places workspaces.
std::filesystem::path RuntimeProcessRunning::makeWorkspace(std::string_view stage) const {
    return RuntimeWorkspaces::make(workspaceRoot(), stage);
}

}  // namespace kavri
