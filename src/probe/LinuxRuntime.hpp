#pragma once
// How engine programs are started on Linux: the process starter's settings for this platform.
// There is no quality-of-service class; a started program runs at the lowest priority.

#include "backend/host/CompanionHostPrimitives.hpp"
#include "inference/runtime/RuntimeProcessStarting.hpp"

namespace kavri {

struct LinuxRuntime {
    // The starter's action right after a program started in a process group of its own: lowers
    // every thread of the group, those the program has already made included, to the lowest
    // priority (19). A failure is logged ("engines") and the program runs on at its priority. A
    // program identifier of 0 or less is a programming error and stops this program. Any thread.
    static void started(ProcessID program) noexcept;

    // The starter of engine programs on Linux: user-initiated (the program starts at this
    // program's priority), then started lowers it; suspends; the engine environment, the crash
    // rule and the null device of the contract. Made once; any thread.
    static const PosixRuntimeProcessStarter& starter();
};

}  // namespace kavri
