#pragma once
// The serving side of the operations channel: turns its calls into operations of a
// DesktopOperationHandling and sends each job's progress as events of the progress channel; and,
// for the inference program, the calls of the broker channel into a DesktopInferenceBroker.
//
// Operations channel, arguments a map (absent counts as empty):
//   "process" {"descriptor": bytes}; "cancel" | "pause" | "resume" | "withdraw" {"requestId":
//   text}; "removeInheritedOpenRouterKey"; "forgetPairedPhone"; "phoneCheckIn" {"state": bytes
//   of the check-in state's JSON}; "nameArrivingCopy" {"requestId", "manifestSha256": text,
//   "sequence": integer, "nonce", "ciphertext": bytes}.
// Broker channel, the argument a single value: "transcriptionBackends"; "selectTranscription
//   Backend" text; "setRecordingActive" truth value; "computerScore" truth value (check again).
// A missing or mistyped argument answers failure "operation_invalid"; another method or channel
// answers notImplemented; a broker reply of nothing answers the router's unavailable error.
//
// answer runs on the host connection's reader thread; the handler may reply from any thread.

#include <memory>
#include <optional>
#include <string>

#include "channels/relay/DesktopInferenceBroker.hpp"
#include "channels/relay/DesktopOperationHandling.hpp"
#include "channels/relay/DesktopRelayHost.hpp"

namespace kavri {

struct DesktopOperationAnswers {
    std::shared_ptr<DesktopOperationHandling> handler;
    // Progress goes out while the host lives; the answers do not keep it alive.
    std::weak_ptr<DesktopRelayHost> host;

    // Answers one call of the operations channel, as the table above says.
    void answer(const std::string& channel, const std::string& method,
                const std::optional<Json>& arguments, const DesktopRelayHost::Reply& reply) const;

    // Answers one call of the broker channel (whatever channel it came on).
    static void answerBroker(DesktopInferenceBroker& broker, const std::string& method,
                             const std::optional<Json>& argument,
                             const DesktopRelayHost::Reply& reply);

    // Starts host with these answers (operations channel only), the host's own listen and
    // cancel handling and onEnd.
    static void start(const std::shared_ptr<DesktopRelayHost>& host,
                      std::shared_ptr<DesktopOperationHandling> operations,
                      std::function<void()> onEnd = {});
    // The same, with calls on the broker channel answered by broker.
    static void start(const std::shared_ptr<DesktopRelayHost>& host,
                      std::shared_ptr<DesktopOperationHandling> operations,
                      std::shared_ptr<DesktopInferenceBroker> broker,
                      std::function<void()> onEnd = {});
};

}  // namespace kavri
