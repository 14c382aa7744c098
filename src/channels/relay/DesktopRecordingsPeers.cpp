/*
 * Peer rules for the recordings program, and the wiring of one connection's host to them. Admitted
 * calls on the operations channel go to DesktopOperationAnswers, other admitted calls go to the
 * router's recordings handler, and admitted listens go to the router. Refused calls and listens
 * are logged and answered without closing the connection.
 */
#include "channels/relay/DesktopRecordingsPeers.hpp"

#include <utility>

#include "channels/desktop/DesktopChannelRouter.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopOperationAnswers.hpp"
#include "channels/relay/DesktopRelayHost.hpp"
#include "channels/relay/DesktopServicePeers.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

namespace {

// The transport program's only calls on the recordings channel.
bool transportRecordingsMethod(std::string_view method) {
    // Any other recordings method from the transport fails admits and is answered not implemented.
    return method == "deleteAllRecordings" || method == "openRouterKeyChanged";
}

}  // namespace

bool DesktopRecordingsPeers::admits(std::string_view peer, std::string_view channel,
                                    std::string_view method) {
    // The app may use every method on the recordings channel but nothing on the operations
    // channel.
    if (peer == DesktopServiceName::app) return channel == DesktopChannel::recordings;
    if (peer == DesktopServiceName::transport) {
        return channel == DesktopOperationChannel::calls ||
               (channel == DesktopChannel::recordings && transportRecordingsMethod(method));
    }
    return false;
}

bool DesktopRecordingsPeers::admits(std::string_view peer, std::string_view listening) {
    if (peer == DesktopServiceName::app) return listening == DesktopChannel::recordingsEvents;
    if (peer == DesktopServiceName::transport)
        return listening == DesktopOperationChannel::progress;
    return false;
}

const DesktopChannelError& DesktopRecordingsPeers::refused() {
    // The error is allocated once and never deleted, so the returned reference stays valid even
    // while statics are being destroyed.
    static const auto* const error = new DesktopChannelError(
        "peer_refused", "This program does not serve that channel to its caller.");
    return *error;
}

void DesktopRecordingsPeers::start(const std::shared_ptr<DesktopRelayHost>& host,
                                   std::shared_ptr<DesktopChannelRouter> router,
                                   std::shared_ptr<DesktopOperationHandling> operations,
                                   std::string peer, std::function<void()> onEnd) {
    // The handler below holds its own copy of these answers for as long as the host keeps the
    // handler.
    const DesktopOperationAnswers operationAnswers{std::move(operations), host};
    host->start(
        [router, operationAnswers, peer](const std::string& channel, const std::string& method,
                                         std::optional<Json> arguments,
                                         DesktopRelayHost::Reply reply) {
            // admits is checked before routing, so an unlisted transport method on recordings
            // never reaches the router.
            if (!admits(peer, channel, method)) {
                KavriLog::warning("host", peer + " may not call " + method + " on " + channel);
                reply(DesktopChannelAnswer::notImplemented());
            } else if (channel == DesktopOperationChannel::calls) {
                operationAnswers.answer(channel, method, arguments, reply);
            } else {
                router->recordingsCall(method, arguments, std::move(reply));
            }
        },
        [router, peer](const std::string& channel,
                       std::optional<Json> arguments) -> std::optional<DesktopChannelError> {
            if (!admits(peer, channel)) {
                KavriLog::warning("host", peer + " may not listen to " + channel);
                return refused();
            }
            return router->listen(channel, arguments);
        },
        [](const std::string&) {}, std::move(onEnd));
}

}  // namespace kavri
