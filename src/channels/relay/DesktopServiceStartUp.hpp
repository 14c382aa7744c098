#pragma once
// The start-up steps the desktop programs share: their log file, the data folder's layout, the
// one-instance lock and the watch on the program that started them. Called on the main thread
// while the program starts, before its own threads run.

#include <functional>
#include <memory>
#include <string>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/host/CompanionFileLock.hpp"
#include "channels/relay/DesktopProgramServing.hpp"

namespace kavri {

struct DesktopServiceStartUp {
    // Also writes the log to "<program>.log" in the data folder's "Logs" (nothing more when no
    // home folder is known). toStandardError, for test builds, puts every line on standard
    // error in place of the system log.
    static void attachLogFile(const std::string& program, bool toStandardError = false);

    // The data folder's layout, read anew at every call. Throws SystemError (ENOENT) when no
    // home folder is known.
    static CompanionApplicationSupportLayout layout();

    // "<program>.instance.lock" in the per-user runtime folder, held for as long as the answer
    // lives. When another copy holds it, logs "<program> already runs; this copy ends" and ends
    // the process with 1. Throws what the runtime folder and the lock throw.
    static std::unique_ptr<CompanionFileLock> holdInstance(const std::string& program);

    // The parent watch of DesktopProgramServing::serve: onEnded runs once the starter ends.
    static DesktopProgramServing::WatchToken watchStarter(std::function<void()> onEnded);
};

}  // namespace kavri
