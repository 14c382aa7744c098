#pragma once
// The rules for starting a service program again after it ended: when a run counts as steady,
// how quick ends are counted, how long to wait before the next start, and which event channels
// and standing calls belong to which program. Stateless: any thread.

#include <set>
#include <string>
#include <string_view>

namespace kavri {

struct DesktopProgramRestart {
    // A run of at least this many seconds counts as steady.
    static constexpr double steadyRun = 60;

    // The quick ends so far: 1 after a steady run, else previously + 1.
    static int ends(double afterRunning, int previously) noexcept;
    // Seconds to wait before the next start after afterEnds quick ends: 2^min(max(n-1,0),5),
    // at most 30.
    static double wait(int afterEnds) noexcept;

    // The event channels listened to again after program started again (none for an unknown
    // program).
    static std::set<std::string> eventChannels(std::string_view program);
    // The standing calls repeated after program started again, named by their channel (the
    // backend channel stands for its "startBackend" call).
    static std::set<std::string> standingCalls(std::string_view program);
};

}  // namespace kavri
