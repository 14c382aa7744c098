/*
 * Carries out the start-up steps the service programs share: usage text from a role table, log
 * sink and file, the data layout, a one-copy lock that ends the process when it is taken, a
 * test-only hook that ends the process mid-write, and the watch on the starter. The steps do not
 * depend on each other. The log file and the layout each read the default root anew.
 */
#include "channels/relay/DesktopServiceStartUp.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "channels/relay/DesktopServicePeers.hpp"
#include "logging/KavriLog.hpp"
#include "logging/KavriLogFile.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/OwnerOnlyFolder.hpp"
#include "platform/system/ParentWatch.hpp"
#include "platform/system/ProcessLife.hpp"
#include "platform/system/ProgramOptions.hpp"

namespace kavri {

namespace {

// What each service program does, for its usage.
constexpr std::pair<std::string_view, std::string_view> serviceRoles[] = {
    {DesktopServiceName::transport,
     "Serves the phone's pairing and operation link and the app's backend channel."},
    {DesktopServiceName::recordings,
     "Keeps the recordings the phone copies to this computer and answers the app's recordings "
     "calls."},
    {DesktopServiceName::inference,
     "Transcribes the phone's recordings and tells their speakers apart with the local engine "
     "programs."},
    {DesktopServiceName::cloud, "Sends the companion's OpenRouter requests, one at a time."},
};

// The role line is added only when program matches a table entry; any other name gets just the
// usage line and the two general lines.
std::string serviceUsage(std::string_view program) {
    std::string usage = "usage: " + std::string(program) + " [--help]\n";
    for (const auto& [name, role] : serviceRoles) {
        if (name == program) usage.append(role).append("\n");
    }
    return usage +
           "A service program of the Kavri companion: kavri starts it and it ends when kavri "
           "ends.\nStarted by hand while another copy runs, it says so and ends at once.\n";
}

}  // namespace

void DesktopServiceStartUp::readCommandLine(std::string_view program, int argc,
                                            const char* const* argv) {
    // takeNone prints this text for --help and refuses any other argument.
    ProgramOptions::takeNone(program, argc, argv, serviceUsage(program));
}

void DesktopServiceStartUp::attachLogFile(const std::string& program, bool toStandardError) {
    if (toStandardError) {
        KavriLog::setSink([](KavriLog::Level, const std::string& area, const std::string& message) {
            writeAll(STDERR_FILENO, area + ": " + message + "\n");
        });
    }
    const auto root = CompanionApplicationSupportLayout::defaultRoot();
    // Without a home folder no file is attached, though the standard-error sink above may already
    // be set.
    if (!root) return;
    KavriLog::setFile(std::make_shared<KavriLogFile>(
        *root / "Logs", program, KavriLogFile::defaultCapBytes, KavriLogFile::defaultKeepFor,
        nullptr, nullptr, [] { return KavriLogFile::Clock::now(); }));
}

CompanionApplicationSupportLayout DesktopServiceStartUp::layout() {
    const auto root = CompanionApplicationSupportLayout::defaultRoot();
    if (!root) throw SystemError("find the home folder", ENOENT);
    return CompanionApplicationSupportLayout(*root);
}

AtomicFileWriter::Step DesktopServiceStartUp::keyWriteStop(bool testSeams) {
    // The variable is read only when testSeams is set, so a program without seams never looks at
    // it.
    const char* stop = testSeams ? std::getenv("KAVRI_TEST_STOP_KEY_WRITE") : nullptr;
    if (!stop) return {};
    return [file = std::filesystem::path(stop)](const std::filesystem::path&) {
        std::error_code failed;
        // Ends only when remove actually deleted the file, so each marker file stops one write.
        // When the file is missing, remove returns false through the error code instead of
        // throwing.
        if (std::filesystem::remove(file, failed)) endProcessNow(9);
    };
}

InstanceLock DesktopServiceStartUp::holdInstance(const std::string& program) {
    const auto path = OwnerOnlyFolder::runtime() / (program + ".instance.lock");
    // On success the lock moves out to the caller, who holds it for as long as the answer lives.
    if (auto instance = InstanceLock::take(path)) return std::move(*instance);
    std::string line = program + " already runs; this copy ends";
    // The process id is added only when holder can read it from the lock file.
    if (const auto running = InstanceLock::holder(path)) {
        line += " (the running one is process " + std::to_string(*running) + ")";
    }
    // Written straight to standard error with writeAll, not through KavriLog, before the process
    // ends with status 1.
    writeAll(STDERR_FILENO, line + "\n");
    endProcessNow(1);
}

DesktopProgramServing::WatchToken DesktopServiceStartUp::watchStarter(
    std::function<void()> onEnded) {
    return ParentWatch::start(ParentWatch::starter(), std::move(onEnded));
}

}  // namespace kavri
