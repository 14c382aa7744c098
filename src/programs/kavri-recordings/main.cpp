// kavri-recordings: the recordings service program. It keeps the recordings the phone copies to
// this computer and answers the phone's recording, notes and problem-report stages for the
// transport program and the app's recordings calls. Start-up, in order: the log file
// "kavri-recordings.log", the data folder's layout, the instance lock (a second copy exits 1
// before it touches the recording store), then the program (RecordingsProgram.hpp), whose serve
// loop never returns.
//
// Test builds (KAVRI_TEST_SEAMS) log to standard error in place of the system log.

#include <unistd.h>

#include <memory>
#include <string>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/host/CompanionFileSecretStore.hpp"
#include "backend/host/CompanionHost.hpp"
#include "backend/protocol/P256OperationCredentials.hpp"
#include "logging/KavriLogFile.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/OwnerOnlyFolder.hpp"
#include "platform/system/ParentWatch.hpp"
#include "platform/system/ProcessLife.hpp"
#include "programs/kavri-recordings/RecordingsProgram.hpp"

using namespace kavri;

namespace {

constexpr std::string_view program = RecordingsProgram::program;
constexpr const char* instanceLockName = "kavri-recordings.instance.lock";

void attachLogFile() {
#if KAVRI_TEST_SEAMS
    KavriLog::setSink([](KavriLog::Level, const std::string& area, const std::string& message) {
        writeAll(STDERR_FILENO, area + ": " + message + "\n");
    });
#endif
    const auto root = CompanionApplicationSupportLayout::defaultRoot();
    if (!root) return;
    KavriLog::setFile(std::make_shared<KavriLogFile>(
        *root / "Logs", std::string(program), KavriLogFile::defaultCapBytes,
        KavriLogFile::defaultKeepFor, nullptr, nullptr, [] { return KavriLogFile::Clock::now(); }));
}

CompanionApplicationSupportLayout readLayout() {
    const auto root = CompanionApplicationSupportLayout::defaultRoot();
    if (!root) throw SystemError("find the home folder", ENOENT);
    return CompanionApplicationSupportLayout(*root);
}

// Read at every job: keys the transport program makes later count from the next job.
RecordingsOperations::Credentials readCredentials() {
    CompanionFileSecretStore store(CompanionFileSecretStore::standardFolder(readLayout().root));
    return RecordingsOperations::Credentials::of(P256OperationCredentials::load(store));
}

}  // namespace

int main() {
    ignoreBrokenPipes();
    attachLogFile();
    const std::string name(program);
    try {
        const auto layout = readLayout();
        // Held for the program's life: removing a killed run's pending files must never touch
        // a running copy's.
        const auto instance = CompanionHost::primitives()->tryLock(
            OwnerOnlyFolder::runtime() / instanceLockName, true);
        if (!instance) {
            KavriLog::error("host", name + " already runs; this copy ends");
            endProcessNow(1);
        }
        RecordingsProgram::run(
            LinuxServiceHosting::standard(), layout, readCredentials,
            [](std::function<void()> onEnded) -> DesktopProgramServing::WatchToken {
                return ParentWatch::start(ParentWatch::starter(), std::move(onEnded));
            });
    } catch (const std::exception& error) {
        KavriLog::error("host", name + " cannot start", error);
    }
    endProcessNow(1);
}
