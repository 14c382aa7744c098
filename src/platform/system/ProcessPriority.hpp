#pragma once
// Scheduling priority of started programs. On Linux a priority (nice value) belongs to each
// thread and ends at 19, the lowest.

#include <cstdint>

namespace kavri {

struct ProcessPriority {
    static constexpr int lowest = 19;

    // Sets the nice value of every thread of every process in the process group led by
    // groupLeader (a program started in a group of its own), threads it has already made
    // included. Throws SystemError: EINVAL for a groupLeader of 0 or less (which would name this
    // program's own group), ESRCH when the group has ended, the system's error otherwise. Any
    // thread.
    static void setForGroup(std::int32_t groupLeader, int niceValue);
};

}  // namespace kavri
