#pragma once
// The start-up steps the desktop programs share: their command line, their log file, the data
// folder's layout, the one-copy lock and the watch on the program that started them. Called on
// the main thread while the program starts, before its own threads run.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "channels/relay/DesktopProgramServing.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/InstanceLock.hpp"

namespace kavri {

struct DesktopServiceStartUp {
    // The command line of a service program ("kavri-transport", "kavri-recordings",
    // "kavri-inference", "kavri-cloud"), which takes no argument: "--help" prints its usage,
    // which says what it does and that kavri starts it, and anything else is refused
    // (ProgramOptions::takeNone). Returns when argv holds no argument.
    static void readCommandLine(std::string_view program, int argc, const char* const* argv);

    // Also writes the log to "<program>.log" in the data folder's "Logs" (nothing more when no
    // home folder is known). toStandardError, for test builds, puts every line on standard
    // error in place of the system log.
    static void attachLogFile(const std::string& program, bool toStandardError = false);

    // The data folder's layout, read anew at every call. Throws SystemError (ENOENT) when no
    // home folder is known.
    static CompanionApplicationSupportLayout layout();

    // "<program>.instance.lock" in the per-user runtime folder, held for as long as the answer
    // lives. When another copy holds it, ends the process with 1 after writing "<program>
    // already runs; this copy ends (the running one is process <id>)" on standard error (the
    // parenthesis only when the running copy's id can be read); nothing else is touched, the
    // log included. Throws what the runtime folder and the lock throw.
    static InstanceLock holdInstance(const std::string& program);

    // For the secret store's writes of a test build (testSeams: the program's KAVRI_TEST_SEAMS),
    // the step that ends the process (status 9) with a write's temporary file written, before
    // its rename, when the file named by KAVRI_TEST_STOP_KEY_WRITE exists (it is removed then).
    // Empty otherwise: a shipped program reads no such variable.
    static AtomicFileWriter::Step keyWriteStop(bool testSeams);

    // The parent watch of DesktopProgramServing::serve: onEnded runs once the starter ends.
    static DesktopProgramServing::WatchToken watchStarter(std::function<void()> onEnded);
};

}  // namespace kavri
