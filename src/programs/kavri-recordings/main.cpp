// kavri-recordings: the recordings service program. It keeps the recordings the phone copies to
// this computer and answers the phone's recording, notes and problem-report stages for the
// transport program and the app's recordings calls. Start-up, in order: the log file
// "kavri-recordings.log", the data folder's layout, the instance lock (a second copy exits 1
// before it touches the recording store), then the program (RecordingsProgram.hpp), whose serve
// loop never returns.
//
// Test builds (KAVRI_TEST_SEAMS) log to standard error in place of the system log.

#include <memory>
#include <string>

#include "backend/host/CompanionFileSecretStore.hpp"
#include "backend/protocol/P256OperationCredentials.hpp"
#include "channels/relay/DesktopServiceStartUp.hpp"
#include "logging/KavriLog.hpp"
#include "platform/system/ProcessLife.hpp"
#include "programs/kavri-recordings/RecordingsProgram.hpp"

using namespace kavri;

namespace {

constexpr std::string_view program = RecordingsProgram::program;

// Read at every job: keys the transport program makes later count from the next job.
RecordingsOperations::Credentials readCredentials() {
    CompanionFileSecretStore store(
        CompanionFileSecretStore::standardFolder(DesktopServiceStartUp::layout().root));
    return RecordingsOperations::Credentials::of(P256OperationCredentials::load(store));
}

}  // namespace

int main(int argc, char** argv) {
    DesktopServiceStartUp::readCommandLine(program, argc, argv);
    ignoreBrokenPipes();
    const std::string name(program);
    DesktopServiceStartUp::attachLogFile(name, KAVRI_TEST_SEAMS);
    try {
        const auto layout = DesktopServiceStartUp::layout();
        // Held for the program's life: removing a killed run's pending files must never touch
        // a running copy's.
        const auto instance = DesktopServiceStartUp::holdInstance(name);
        RecordingsProgram::run(LinuxServiceHosting::standard(), layout, readCredentials,
                               DesktopServiceStartUp::watchStarter);
    } catch (const std::exception& error) {
        KavriLog::error("host", name + " cannot start", error);
    }
    endProcessNow(1);
}
