/*
 * Turns each cloud operation into one relay call through the private call helper, which asks
 * connect for a client every time and passes nullptr to the reply when there is none. Small
 * helpers then read the answer: flagOf accepts only the boolean true, doneOf ignores the answer,
 * keyInUse accepts only a string, and sendResult maps failures and a status/body object to a
 * response or an error case.
 */
#include "inference/service/DesktopRelayCloudCalls.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopChannelAnswer.hpp"
#include "channels/relay/DesktopRelayClient.hpp"
#include "channels/relay/DesktopRelayValues.hpp"

namespace kavri {

namespace {

using Case = OpenRouterTranscriptionError::Case;

// The value is given only for a result answer that carries one; null answers, failures and results
// without a value all give nullptr, so callers treat them the same way.
const Json* resultValue(const DesktopChannelAnswer* answer) {
    if (!answer || answer->kind() != DesktopChannelAnswer::Kind::result) return nullptr;
    return answer->value() ? &*answer->value() : nullptr;
}

std::function<void(const DesktopChannelAnswer*)> flagOf(CloudTranscriptionCalls::FlagReply reply) {
    return [reply = std::move(reply)](const DesktopChannelAnswer* answer) {
        const Json* value = resultValue(answer);
        // A false result, a non-boolean such as 1 or "true", or no result all answer false.
        reply(value && value->is_boolean() && value->get<bool>());
    };
}

std::function<void(const DesktopChannelAnswer*)> doneOf(CloudTranscriptionCalls::DoneReply reply) {
    return [reply = std::move(reply)](const DesktopChannelAnswer*) { reply(); };
}

Json requestArguments(const std::string& requestID) {
    return Json{{"requestID", requestID}};
}

// Only these two channel codes map to specific cases; any other code becomes requestFailed.
Case failureCase(const DesktopChannelError& error) {
    if (error.code() == DesktopCloudChannel::noKey) return Case::keyMissing;
    if (error.code() == DesktopCloudChannel::refusedBody) return Case::requestRefused;
    return Case::requestFailed;
}

}  // namespace

DesktopRelayCloudCalls::DesktopRelayCloudCalls(Connect connect) : connect_(std::move(connect)) {}

void DesktopRelayCloudCalls::call(const std::string& method, std::optional<Json> arguments,
                                  std::function<void(const DesktopChannelAnswer*)> reply) {
    // A null connect function is treated the same as a missing client.
    auto client = connect_ ? connect_() : nullptr;
    if (!client) {
        // Without a client, the reply runs synchronously, before call returns.
        reply(nullptr);
        return;
    }
    client->call(std::string(DesktopCloudChannel::service), method, std::move(arguments),
                 [reply = std::move(reply)](DesktopChannelAnswer answer) { reply(&answer); });
}

CloudTranscriptionCalls::SendResult DesktopRelayCloudCalls::sendResult(
    const DesktopChannelAnswer& answer) {
    // A failure without an error object falls through and, having no result value, ends as
    // requestFailed.
    if (answer.kind() == DesktopChannelAnswer::Kind::failure && answer.error()) {
        return OpenRouterTranscriptionError(failureCase(*answer.error()));
    }
    const Json* value = resultValue(&answer);
    if (!value || !value->is_object()) return OpenRouterTranscriptionError(Case::requestFailed);
    auto status = value->find("status");
    // status must be an integer; for example, 200.0 or "200" gives requestFailed.
    if (status == value->end() || !status->is_number_integer()) {
        return OpenRouterTranscriptionError(Case::requestFailed);
    }
    OpenRouterTranscriptionResponse response;
    response.status = status->get<std::int64_t>();
    auto body = value->find("body");
    // A missing or non-binary body leaves response.body empty but keeps the status.
    if (body != value->end() && body->is_binary()) {
        response.body.assign(body->get_binary().begin(), body->get_binary().end());
    }
    return response;
}

void DesktopRelayCloudCalls::keyStored(FlagReply reply) {
    call("keyStored", std::nullopt, flagOf(std::move(reply)));
}

void DesktopRelayCloudCalls::send(const std::string& requestID, const std::string& requestBody,
                                  SendReply reply) {
    // The body goes in its relay form, so that a large body is copied into no binary value first.
    Json arguments{{"requestID", requestID},
                   {"body", DesktopRelayValues::encodedBytes(requestBody)}};
    call("send", std::move(arguments),
         [reply = std::move(reply)](const DesktopChannelAnswer* answer) {
             // No answer at all, meaning no client, is reported as requestFailed.
             reply(answer ? sendResult(*answer)
                          : SendResult(OpenRouterTranscriptionError(Case::requestFailed)));
         });
}

void DesktopRelayCloudCalls::waits(const std::string& requestID, FlagReply reply) {
    call("waits", requestArguments(requestID), flagOf(std::move(reply)));
}

void DesktopRelayCloudCalls::turn(const std::string& requestID, DoneReply reply) {
    call("turn", requestArguments(requestID), doneOf(std::move(reply)));
}

void DesktopRelayCloudCalls::cancel(const std::string& requestID, DoneReply reply) {
    call("cancel", requestArguments(requestID), doneOf(std::move(reply)));
}

void DesktopRelayCloudCalls::storeKey(const std::string& key, FlagReply reply) {
    call("storeInheritedKey", Json{{"key", key}}, flagOf(std::move(reply)));
}

void DesktopRelayCloudCalls::removeKey(FlagReply reply) {
    call("removeInheritedKey", std::nullopt, flagOf(std::move(reply)));
}

void DesktopRelayCloudCalls::keyInUse(TextReply reply) {
    call("keyInUse", std::nullopt, [reply = std::move(reply)](const DesktopChannelAnswer* answer) {
        const Json* value = resultValue(answer);
        reply(value && value->is_string() ? std::optional(value->get<std::string>())
                                          : std::nullopt);
    });
}

}  // namespace kavri
