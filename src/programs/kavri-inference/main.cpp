// kavri-inference: the inference service program. It runs the transcription and speaker stages
// of the phone's jobs for the transport program and answers the inference broker, reaching the
// cloud program for OpenRouter steps. Start-up, in order: the log file "kavri-inference.log",
// the data folder's layout (whose state folder keeps the package checks), the instance lock (a
// second copy exits 1 before it touches any engine program, workspace or endpoint), then the
// program's parts, the clean-up after an earlier start and the serve loop, which never returns.
//
// Test builds (KAVRI_TEST_SEAMS) log to standard error in place of the system log, take their
// package catalog from the file KAVRI_TEST_CATALOG names (InferenceTestCatalog.hpp) and, with
// KAVRI_TEST_NO_BUSY_PROBE=1, run their jobs without the idle gate.

#include <cstdlib>
#include <memory>
#include <string>

#include "backend/host/CompanionFileSecretStore.hpp"
#include "backend/models/InstalledModelPackage.hpp"
#include "backend/protocol/P256OperationCredentials.hpp"
#include "channels/relay/DesktopServiceStartUp.hpp"
#include "inference/service/DesktopInferenceProgram.hpp"
#include "logging/KavriLog.hpp"
#include "platform/system/ProcessLife.hpp"
#include "probe/LinuxAccelerators.hpp"
#include "probe/LinuxBusyProbe.hpp"
#include "probe/LinuxComputerScore.hpp"
#include "probe/LinuxHardwareProbe.hpp"

#if KAVRI_TEST_SEAMS
#include "InferenceTestCatalog.hpp"
#endif

using namespace kavri;

namespace {

constexpr std::string_view program = DesktopInferenceProgram::program;

DesktopInferenceJobs::Credentials readCredentials() {
    CompanionFileSecretStore store(
        CompanionFileSecretStore::standardFolder(DesktopServiceStartUp::layout().root));
    return DesktopInferenceJobs::Credentials::of(P256OperationCredentials::load(store));
}

std::shared_ptr<DesktopEngineHosts> engineHosts(std::shared_ptr<const HardwareProbe> probe) {
    return std::make_shared<DesktopEngineHosts>(
        [probe](const std::filesystem::path& state) {
            return LinuxAccelerators::assembly(
                DesktopServiceStartUp::layout().root / LinuxAccelerators::modulesFolderName, state,
                probe);
        },
        LinuxAccelerators::assembleExclusively, probe);
}

DesktopInferenceProgram::Setting setting() {
    DesktopInferenceProgram::Setting made{
        .layout = DesktopServiceStartUp::layout,
        .credentials = readCredentials,
        .engines = engineHosts(std::make_shared<LinuxHardwareProbe>()),
        .busyProbe = std::make_shared<LinuxBusyProbe>(),
        .computerFacts = LinuxComputerScore::facts,
    };
#if KAVRI_TEST_SEAMS
    if (const char* catalog = std::getenv("KAVRI_TEST_CATALOG")) {
        made.catalog = InferenceTestCatalog::read(catalog);
    }
    if (const char* noProbe = std::getenv("KAVRI_TEST_NO_BUSY_PROBE");
        noProbe && std::string(noProbe) == "1") {
        made.busyProbe = nullptr;
    }
#endif
    return made;
}

}  // namespace

int main(int argc, char** argv) {
    DesktopServiceStartUp::readCommandLine(program, argc, argv);
    ignoreBrokenPipes();
    const std::string name(program);
    DesktopServiceStartUp::attachLogFile(name, KAVRI_TEST_SEAMS);
    try {
        // Read once here so that a broken data folder is in the log from the start; the
        // program runs on without it (jobs and broker calls then fail).
        try {
            // A package checked once is not hashed again by a later program, whatever its
            // folder's mode.
            InstalledModelPackage::keepChecks(
                InstalledModelPackage::keptChecksFolder(DesktopServiceStartUp::layout().state));
        } catch (const std::exception& error) {
            KavriLog::error("host", name + " cannot lay out its data folder", error);
        }
        // Held for the program's life: the start-up clean-up below ends engine programs and
        // removes workspaces, which must never be another running copy's.
        const auto instance = DesktopServiceStartUp::holdInstance(name);
        DesktopInferenceProgram::run(LinuxServiceHosting::standard(), setting(),
                                     DesktopServiceStartUp::watchStarter);
    } catch (const std::exception& error) {
        KavriLog::error("host", name + " cannot start", error);
    }
    endProcessNow(1);
}
