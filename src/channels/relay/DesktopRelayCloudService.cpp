/*
 * Maps the cloud key operations onto calls on the cloud control channel, asking connect_ for a
 * client on every call. The private call turns every answer into an optional value: a result's
 * value, or nothing for no client, a failure or not implemented. truthValue and keyState then
 * narrow that value to a bool or a whole number.
 */
#include "channels/relay/DesktopRelayCloudService.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopRelayClient.hpp"
#include "platform/json/JsonNumbers.hpp"

namespace kavri {

namespace {

// Only a JSON boolean passes through; a number, text or missing result all reply nullopt.
std::function<void(std::optional<Json>)> truthValue(DesktopCloudService::FlagReply reply) {
    return [reply = std::move(reply)](std::optional<Json> result) {
        reply(result && result->is_boolean() ? std::optional<bool>(result->get<bool>())
                                             : std::nullopt);
    };
}

}  // namespace

DesktopRelayCloudService::DesktopRelayCloudService(Connect connect)
    : connect_(std::move(connect)) {}

void DesktopRelayCloudService::call(const std::string& method, const std::optional<Json>& arguments,
                                    std::function<void(std::optional<Json>)> reply) {
    // An empty connect_ is treated like an unreachable peer, and the reply then runs here on the
    // calling thread.
    auto client = connect_ ? connect_() : nullptr;
    if (!client) {
        reply(std::nullopt);
        return;
    }
    client->call(std::string(DesktopCloudChannel::control), method, arguments,
                 [reply = std::move(reply)](DesktopChannelAnswer answer) {
                     // Failures and notImplemented both collapse to nullopt, so callers cannot
                     // tell them apart.
                     reply(answer.kind() == DesktopChannelAnswer::Kind::result ? answer.value()
                                                                               : std::nullopt);
                 });
}

void DesktopRelayCloudService::storeKey(const std::string& key, FlagReply reply) {
    call("storeKey", Json{{"key", key}}, truthValue(std::move(reply)));
}

void DesktopRelayCloudService::removeKey(FlagReply reply) {
    call("removeKey", std::nullopt, truthValue(std::move(reply)));
}

void DesktopRelayCloudService::keyState(StateReply reply) {
    call("keyState", std::nullopt, [reply = std::move(reply)](std::optional<Json> result) {
        // The result is passed through wholeInt64, and a missing result replies nullopt.
        reply(result ? wholeInt64(*result) : std::nullopt);
    });
}

}  // namespace kavri
