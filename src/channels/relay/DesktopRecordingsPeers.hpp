#pragma once
// Who may do what at the recordings program, and how it serves one connection. Peers are named
// by the program name that the service hosting established from the kernel when it accepted the
// connection (DesktopServiceHosting), never by anything the peer sends.
//   "kavri" (the app)   calls: every method on the recordings channel
//                       listens: the recordings events channel
//   "kavri-transport"   calls: every method on the operations channel; on the recordings
//                       channel only "deleteAllRecordings" and "openRouterKeyChanged"
//                       listens: the operations progress channel
//   any other program   nothing
// Pure and stateless but for start(); any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "channels/relay/DesktopChannelError.hpp"

namespace kavri {

class DesktopChannelRouter;
class DesktopOperationHandling;
class DesktopRelayHost;

namespace DesktopRecordingsPeers {

bool admits(std::string_view peer, std::string_view channel, std::string_view method);
bool admits(std::string_view peer, std::string_view listening);

// The refusal of a listen: "peer_refused", "This program does not serve that channel to its
// caller.", no details. Built once on first read (thread-safe).
const DesktopChannelError& refused();

// Starts host serving the connection of peer: admitted calls on the operations channel go to
// operations (progress through this host while it lives), admitted calls on the recordings
// channel to router's recordingsCall; admitted listens to router's listen. Everything else is
// logged as a warning in the area "host" and answered not implemented (calls) or with refused()
// (listens); the connection stays open. Cancels are ignored. onEnd runs once when the
// connection has ended. Handlers run on the connection's delivery thread.
void start(const std::shared_ptr<DesktopRelayHost>& host,
           std::shared_ptr<DesktopChannelRouter> router,
           std::shared_ptr<DesktopOperationHandling> operations, std::string peer,
           std::function<void()> onEnd = {});

}  // namespace DesktopRecordingsPeers

}  // namespace kavri
