/*
 * Runs a service program's life: start listening, or log the failure and exit with status 1. Once
 * listening, log that the program serves, watch the parent with a callback that stops serving and
 * exits with status 0, then park the main thread. Exit and park come from a Process, so a caller
 * can replace them; the current one ends the process at once and parks forever.
 */
#include "channels/relay/DesktopProgramServing.hpp"

#include <cstdlib>
#include <exception>

#include "logging/KavriLog.hpp"
#include "platform/system/ProcessLife.hpp"

namespace kavri {

namespace {

constexpr const char* area = "host";

// Both catch arms fall through to exit(1), so any thrown value, standard or not, gives one error
// line and status 1.
DesktopProgramServing::Stop listenOrExit(const std::string& program, const std::string& endpoint,
                                         const DesktopProgramServing::Listen& listen,
                                         const DesktopProgramServing::Process& process) {
    try {
        return listen();
    } catch (const std::exception& failure) {
        KavriLog::error(area, program + " cannot serve its " + endpoint, failure);
    } catch (...) {
        KavriLog::error(area, program + " cannot serve its " + endpoint);
    }
    process.exit(1);
    std::abort();  // an exit that returned
}

}  // namespace

DesktopProgramServing::Process DesktopProgramServing::Process::current() {
    return {[](int status) { endProcessNow(status); }, [] { parkForever(); }};
}

void DesktopProgramServing::serve(const std::string& program, const std::string& endpoint,
                                  const Listen& listen, const WatchParent& watchParent) {
    serve(program, endpoint, listen, watchParent, Process::current());
}

void DesktopProgramServing::serve(const std::string& program, const std::string& endpoint,
                                  const Listen& listen, const WatchParent& watchParent,
                                  const Process& process) {
    const Stop stop = listenOrExit(program, endpoint, listen, process);
    KavriLog::info(area, program + " serves its " + endpoint);
    // The token stays in this frame, and serve never leaves it, so the watch lasts. The callback
    // captures program, stop and exit by value, so it does not read this frame.
    const WatchToken token = watchParent([program, stop, exit = process.exit] {
        KavriLog::info(area, program + " ends: the app that started it ended");
        // An empty Stop is skipped, so a listen that answers no stop still exits 0.
        if (stop) stop();
        exit(0);
    });
    process.park();
    std::abort();  // a park that returned
}

}  // namespace kavri
