// kavri-launcher: the app's program launcher. The app starts it with one end of a socket pair
// as its standard input and output and talks the launcher's line protocol over it; nothing
// else is written there (the log goes to "kavri-launcher.log"). When the app's end closes, the
// launcher exits with status 0; the programs it started end through their parent watch.

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "LauncherHandlers.hpp"
#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "channels/launcher/DesktopLauncherServer.hpp"
#include "channels/relay/DesktopFileHandleStream.hpp"
#include "channels/relay/DesktopServiceStartUp.hpp"
#include "logging/KavriLogFile.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/ProcessLife.hpp"
#include "platform/system/ProgramOptions.hpp"
#include "platform/system/StreamDescriptors.hpp"

using namespace kavri;

namespace {

constexpr const char* program = "kavri-launcher";
constexpr const char* usage =
    "usage: kavri-launcher [--help]\n"
    "The Kavri app's program launcher: the app starts it with one end of a socket pair as its\n"
    "standard input and output and speaks the launcher's line protocol over it.\n";

// The stream to the app over what were the standard input and output.
std::shared_ptr<DesktopFileHandleStream> appStream() {
    FileDescriptor reading = takeStandardDescriptor(STDIN_FILENO);
    FileDescriptor writing = takeStandardDescriptor(STDOUT_FILENO);
    if (isSocket(reading))
        return DesktopFileHandleStream::overSocket(std::move(reading), "launcher");
    return DesktopFileHandleStream::make(std::move(reading), std::move(writing), "launcher");
}

}  // namespace

int main(int argc, char** argv) {
    ProgramOptions::takeNone(program, argc, argv, usage);
    ignoreBrokenPipes();
    DesktopServiceStartUp::attachLogFile(program);
    try {
        const auto stream = appStream();
        const auto folder = ownProgramFolder();
        std::optional<XdgAutostartEntry> autostart;
        if (const auto autostartFolder = XdgAutostartEntry::standardFolder()) {
            autostart.emplace(*autostartFolder, folder / "kavri");
        }
        auto handlers = std::make_shared<LauncherHandlers>(
            folder, DesktopProgramStarter::currentEnvironment(), autostart);
        std::promise<void> appLeft;
        std::weak_ptr<DesktopLauncherServer> weakServer;
        const auto server = DesktopLauncherServer::make(
            stream, handlers->handlers([&weakServer](const DesktopLauncherEvent& event) {
                if (const auto server = weakServer.lock()) server->send(event);
            }));
        weakServer = server;
        server->start([&appLeft] { appLeft.set_value(); });
        KavriLog::info("host", "kavri-launcher serves the app");
        appLeft.get_future().wait();
        KavriLog::info("host", "kavri-launcher ends: the app closed its connection");
        // At once, before anything here is destroyed: the programs it started live on until
        // their parent watch ends them.
        endProcessNow(0);
    } catch (const std::exception& error) {
        KavriLog::error("host", "kavri-launcher cannot serve the app", error);
    }
    endProcessNow(1);
}
