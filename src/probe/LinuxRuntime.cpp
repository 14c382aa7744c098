/*
 * Builds Linux's single engine starter and its after-start action. The action lowers a started
 * program's whole process group to the lowest priority and logs a failure rather than throwing.
 */
#include "probe/LinuxRuntime.hpp"

#include <cstdlib>
#include <exception>

#include "logging/KavriLog.hpp"
#include "platform/system/ProcessPriority.hpp"

namespace kavri {

void LinuxRuntime::started(ProcessID program) noexcept {
    if (program <= 0) {
        // 0 would name this program's own group, a negative identifier none.
        KavriLog::error("engines", "a started program has no valid process identifier");
        // Stops here rather than changing the priority of this program's own group.
        std::abort();
    }
    try {
        ProcessPriority::setForGroup(program, ProcessPriority::lowest);
    } catch (const std::exception& error) {
        // Only logged: the program keeps running at the priority it started with.
        KavriLog::warning("engines", "a started program's priority could not be lowered", error);
    }
}

const PosixRuntimeProcessStarter& LinuxRuntime::starter() {
    // A function-local static is made once, and C++ makes its first initialization thread-safe.
    static const PosixRuntimeProcessStarter shared([] {
        PosixRuntimeProcessStarter::Settings settings;
        settings.suspends = true;
        settings.qualityOfService = RuntimeQualityOfService::userInitiated;
        settings.started = &LinuxRuntime::started;
        return settings;
    }());
    return shared;
}

}  // namespace kavri
