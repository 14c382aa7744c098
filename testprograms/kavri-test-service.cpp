// A service program for the hosting tests. Run under a service program's name, it serves that
// name to the programs it lists through the serve loop and answers every call with the
// caller's verified program name. A listen on the backend events gets one state event at once.
// The call "flood" with {"events": n} first emits n backend events of a running job's activity
// (padded to a kilobyte) as fast as it can (every thousandth a job's end), then the backend's state
// and an idle activity; once they are written to the listening program it writes the file
// KAVRI_TEST_FLOOD_DONE names, and answers n.

#include <chrono>
#include <cstdlib>
#include <fstream>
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

// About a kilobyte each, so that a few thousand make megabytes.
std::string activity(int done, int of) {
    static const std::string padding(900, 'p');
    return R"({"state":"phone_activity","link":"network","action":"transcribe","contact":true,)"
           R"("recording":"0123456789abcdef0123456789abcdef","done":)" +
           std::to_string(done) + R"(,"of":)" + std::to_string(of) + R"(,"padding":")" + padding +
           R"("})";
}

void flood(DesktopRelayHost& host, int events) {
    const std::string channel(DesktopChannel::backendEvents);
    for (int index = 0; index < events; ++index) {
        host.emit(Json(activity(index, events)), channel);
        if (index % 1'000 == 999)
            host.emit(Json(R"({"state":"phone_job_ended","action":"transcribe",)"
                           R"("recording":"0123456789abcdef0123456789abcdef","outcome":"sent"})"),
                      channel);
    }
    host.emit(Json(R"({"state":"backend_available"})"), channel);
    host.emit(Json(R"({"state":"phone_activity","link":"network","action":"idle","contact":true})"),
              channel);
    // Done once the program that listens has every event (or the connection ended).
    host.waitUntilWritten(std::chrono::minutes(2));
    if (const char* done = std::getenv("KAVRI_TEST_FLOOD_DONE")) std::ofstream(done) << events;
}

void answerWithPeerName(std::shared_ptr<DesktopRelayByteStream> stream, std::string peer) {
    KavriLog::info("test", "connection from " + peer);
    const auto host = DesktopRelayHost::make(std::move(stream));
    std::weak_ptr<DesktopRelayHost> weak = host;
    host->start(
        [peer, weak](const std::string&, const std::string& method, std::optional<Json> arguments,
                     DesktopRelayHost::Reply reply) {
            const auto live = weak.lock();
            if (method == "flood" && live && arguments && arguments->is_object()) {
                const int events = arguments->value("events", 0);
                flood(*live, events);
                return reply(DesktopChannelAnswer::result(Json(events)));
            }
            reply(DesktopChannelAnswer::result(Json(peer)));
        },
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
