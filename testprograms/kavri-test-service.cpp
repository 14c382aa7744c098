// A service program for the hosting tests. Run under a service program's name, it serves that
// name to the programs it lists through the serve loop and answers every call with the
// caller's verified program name. A listen on the backend events gets one state event at once.

#include <memory>
#include <string>

#include "TestProgramLog.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopProgramServing.hpp"
#include "channels/relay/DesktopRelayHost.hpp"
#include "channels/relay/DesktopServicePeers.hpp"
#include "channels/relay/LinuxServiceHosting.hpp"
#include "platform/system/OperatingSystem.hpp"
#include "platform/system/ParentWatch.hpp"

using namespace kavri;

namespace {

void answerWithPeerName(std::shared_ptr<DesktopRelayByteStream> stream, std::string peer) {
    KavriLog::info("test", "connection from " + peer);
    const auto host = DesktopRelayHost::make(std::move(stream));
    std::weak_ptr<DesktopRelayHost> weak = host;
    host->start(
        [peer](const std::string&, const std::string&, std::optional<Json>,
               DesktopRelayHost::Reply reply) { reply(DesktopChannelAnswer::result(Json(peer))); },
        [weak](const std::string& channel, std::optional<Json>) {
            const auto live = weak.lock();
            if (live && channel == DesktopChannel::backendEvents)
                live->emit(Json(R"({"state":"backend_stopped"})"), channel);
            return std::optional<DesktopChannelError>();
        });
}

}  // namespace

int main() {
    logToStandardError();
    const std::string program = OperatingSystem::executableName().value_or("unknown");
    const auto hosting = LinuxServiceHosting::standard();
    DesktopProgramServing::serve(
        program, "endpoint " + program + ".sock",
        [&]() -> DesktopProgramServing::Stop {
            auto stop =
                hosting->listen(program, DesktopServicePeers::served(program), answerWithPeerName);
            return [stop] {
                stop();
                KavriLog::info("test", "stopped");
            };
        },
        [](std::function<void()> onEnded) -> DesktopProgramServing::WatchToken {
            return ParentWatch::start(ParentWatch::starter(), std::move(onEnded));
        });
}
