#pragma once
// The problem log the window channel reports from: gathering recent log lines, and forgetting
// the log files. Completions may run on any thread.

#include <functional>
#include <string>
#include <vector>

namespace kavri {

struct DesktopProblemLog {
    using Lines = std::function<void(std::function<void(std::vector<std::string>)> done)>;
    using Forget = std::function<void(std::function<void()> done)>;

    Lines lines;
    Forget forget;

    // This app's own log: the recent lines of the attached log file, answered at once; forget
    // removes the log files when a file is attached, then completes.
    static DesktopProblemLog ownFile();
};

}  // namespace kavri
