/*
 * Forwards each broker question as one call on the broker calls channel and reduces the channel
 * answer to an optional value. The private call helper asks connect_ for a client each time. With
 * no client it answers none at once on the calling thread. Otherwise it passes on only a result
 * answer that carries a value. Document questions then keep only binary values as byte vectors,
 * backend selection keeps only booleans, and setRecordingActive drops the reply.
 */
#include "channels/relay/DesktopRelayInferenceBroker.hpp"

#include <utility>

#include "channels/relay/DesktopChannel.hpp"

namespace kavri {
namespace {

// Any value that is not binary JSON, including none, gives nullopt, so a text or object answer
// looks the same as no answer; binary bytes are copied into a fresh vector.
void document(const DesktopInferenceBroker::DocumentReply& reply,
              const std::optional<Json>& value) {
    if (!value || !value->is_binary()) {
        reply(std::nullopt);
        return;
    }
    const auto& bytes = value->get_binary();
    reply(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace

DesktopRelayInferenceBroker::DesktopRelayInferenceBroker(Connect connect)
    : connect_(std::move(connect)) {}

void DesktopRelayInferenceBroker::call(const std::string& method,
                                       const std::optional<Json>& argument,
                                       std::function<void(const std::optional<Json>&)> answer) {
    // Because connect_ runs on every call, consecutive questions may go through different clients.
    auto client = connect_();
    if (!client) {
        answer(std::nullopt);
        return;
    }
    client->call(std::string(DesktopBrokerChannel::calls), method, argument,
                 [answer = std::move(answer)](const DesktopChannelAnswer& reply) {
                     // Failure, notImplemented and a result with no value all give none, so
                     // callers cannot tell them apart.
                     if (reply.kind() == DesktopChannelAnswer::Kind::result && reply.value()) {
                         answer(reply.value());
                     } else {
                         answer(std::nullopt);
                     }
                 });
}

void DesktopRelayInferenceBroker::transcriptionBackends(DocumentReply reply) {
    call("transcriptionBackends", std::nullopt,
         [reply = std::move(reply)](const std::optional<Json>& value) { document(reply, value); });
}

void DesktopRelayInferenceBroker::selectTranscriptionBackend(const std::string& backendID,
                                                             FlagReply reply) {
    call("selectTranscriptionBackend", Json(backendID),
         [reply = std::move(reply)](const std::optional<Json>& value) {
             // Only a JSON boolean counts; for example, the string "true" gives nullopt.
             if (value && value->is_boolean()) {
                 reply(value->get<bool>());
             } else {
                 reply(std::nullopt);
             }
         });
}

void DesktopRelayInferenceBroker::setRecordingActive(bool active) {
    // With no client nothing is sent and nothing is reported; the empty callback discards whatever
    // answer comes back.
    if (auto client = connect_()) {
        client->call(std::string(DesktopBrokerChannel::calls), "setRecordingActive", Json(active),
                     [](const DesktopChannelAnswer&) {});
    }
}

void DesktopRelayInferenceBroker::computerScore(bool check, DocumentReply reply) {
    // The check flag is the call's only argument, sent as a JSON boolean.
    call("computerScore", Json(check),
         [reply = std::move(reply)](const std::optional<Json>& value) { document(reply, value); });
}

}  // namespace kavri
