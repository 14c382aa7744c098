/*
 * Answers a desktop relay peer's calls for the cloud service. serve() registers handlers on a
 * relay host; answer() checks the peer may use the channel, then routes control calls to key
 * management and other calls to the request line. send() checks the request, queues a transfer on
 * the CloudTurnLine keyed by the host pointer, and transfer() posts the body through the HTTP
 * sender with the key in use and replies with status and body. The keys, sender and line are
 * shared with whoever built this object, and the host's end handler removes its caller from the
 * line.
 */
#include "CloudAnswers.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "CloudHttpSender.hpp"
#include "CloudKeys.hpp"
#include "CloudRequestBody.hpp"
#include "CloudTurnLine.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopRecordingsPeers.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

namespace {

constexpr std::string_view answersArea = "cloud";

// Wraps an error code and message as a failed channel answer.
DesktopChannelAnswer failure(std::string_view code, const std::string& message) {
    return DesktopChannelAnswer::failure(DesktopChannelError(std::string(code), message));
}

DesktopChannelAnswer flag(bool value) {
    return DesktopChannelAnswer::result(Json(value));
}

// The text member of object arguments, or none.
std::optional<std::string> textArgument(const std::optional<Json>& arguments, const char* name) {
    // Anything but an object, or a missing or non-string member, yields none rather than throwing.
    if (!arguments || !arguments->is_object()) return std::nullopt;
    const auto found = arguments->find(name);
    if (found == arguments->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

using Bytes = std::vector<std::uint8_t>;

// The bytes member "body" of object arguments, moved out of them; or none.
std::optional<Bytes> bodyArgument(std::optional<Json>& arguments) {
    if (!arguments || !arguments->is_object()) return std::nullopt;
    const auto found = arguments->find("body");
    if (found == arguments->end() || !found->is_binary()) return std::nullopt;
    // The binary container is moved out, leaving the argument's body emptied; arguments is taken
    // by non-const reference for this.
    return std::move(static_cast<Bytes&>(found->get_binary()));
}

// The view borrows bytes, so it is valid only while that vector lives; send keeps the vector in a
// shared pointer for this reason.
std::string_view textOf(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A request's name in log lines: the first 8 characters of its identifier.
std::string tagOf(const std::string& requestID) {
    // substr clamps, so an identifier shorter than 8 characters is used whole.
    return requestID.substr(0, 8);
}

}  // namespace

CloudAnswers::CloudAnswers(std::shared_ptr<CloudKeys> keys, std::shared_ptr<CloudHttpSender> sender,
                           std::shared_ptr<CloudTurnLine> line)
    : keys_(std::move(keys)), sender_(std::move(sender)), line_(std::move(line)) {}

void CloudAnswers::serve(const std::shared_ptr<DesktopRelayHost>& host, const std::string& peer,
                         std::function<void()> onEnd) {
    // The host's address is only an identity for the line's queue, not an owner; the end handler
    // uses the same value to leave.
    const void* caller = host.get();
    host->start(
        [self = shared_from_this(), caller, peer](
            const std::string& channel, const std::string& method, std::optional<Json> arguments,
            DesktopRelayHost::Reply reply) {
            self->answer(caller, peer, channel, method, std::move(arguments), std::move(reply));
        },
        [peer](const std::string& channel, std::optional<Json>) { return listen(peer, channel); },
        [](const std::string&) {},
        [line = line_, caller, onEnd = std::move(onEnd)] {
            // The caller's entries are dropped from the line before the optional end callback
            // runs.
            line->leave(caller);
            if (onEnd) onEnd();
        });
}

std::optional<DesktopChannelError> CloudAnswers::listen(const std::string& peer,
                                                        const std::string& channel) {
    KavriLog::warning("host", peer + " may not listen to " + channel);
    return DesktopRecordingsPeers::refused();
}

void CloudAnswers::answer(const void* caller, const std::string& peer, const std::string& channel,
                          const std::string& method, std::optional<Json> arguments,
                          DesktopRelayHost::Reply reply) {
    // The admission check comes first, so a refused peer gets not-implemented whatever the channel
    // or method.
    if (!DesktopCloudChannel::admits(peer, channel)) {
        KavriLog::warning("host", peer + " may not call " + method + " on " + channel);
        reply(DesktopChannelAnswer::notImplemented());
    } else if (channel == DesktopCloudChannel::control) {
        control(method, arguments, std::move(reply));
    } else {
        service(caller, method, std::move(arguments), std::move(reply));
    }
}

void CloudAnswers::control(const std::string& method, const std::optional<Json>& arguments,
                           DesktopRelayHost::Reply reply) {
    if (method == "storeKey") {
        const auto key = textArgument(arguments, "key");
        // A missing or non-text key answers false without touching the key store.
        reply(flag(key && keys_->storeKey(*key)));
    } else if (method == "removeKey") {
        reply(flag(keys_->removeKey()));
    } else if (method == "keyState") {
        reply(DesktopChannelAnswer::result(Json(keys_->keyState())));
    } else {
        reply(DesktopChannelAnswer::notImplemented());
    }
}

void CloudAnswers::service(const void* caller, const std::string& method,
                           std::optional<Json> arguments, DesktopRelayHost::Reply reply) {
    // An absent identifier becomes an empty string, which waits, turn and cancel then receive as
    // is.
    const auto requestID = textArgument(arguments, "requestID").value_or("");
    if (method == "send") {
        send(caller, std::move(arguments), std::move(reply));
    } else if (method == "waits") {
        reply(flag(line_->waits(caller, requestID)));
    } else if (method == "turn") {
        // The reply is deferred until the line calls back, i.e. when this request's turn arrives.
        line_->turn(caller, requestID, [reply] { reply(DesktopChannelAnswer::result()); });
    } else if (method == "cancel") {
        line_->cancel(caller, requestID);
        reply(DesktopChannelAnswer::result());
    } else if (method == "keyStored") {
        reply(flag(keys_->keyStored()));
    } else if (method == "storeInheritedKey") {
        const auto key = textArgument(arguments, "key");
        reply(flag(key && keys_->storeInheritedKey(*key)));
    } else if (method == "removeInheritedKey") {
        reply(flag(keys_->removeInheritedKey()));
    } else if (method == "keyInUse") {
        const auto key = keys_->keyInUse();
        // No key in use gives a result with no value rather than a failure.
        reply(key ? DesktopChannelAnswer::result(Json(*key)) : DesktopChannelAnswer::result());
    } else {
        reply(DesktopChannelAnswer::notImplemented());
    }
}

void CloudAnswers::send(const void* caller, std::optional<Json> arguments,
                        DesktopRelayHost::Reply reply) {
    const auto requestID = textArgument(arguments, "requestID");
    auto body = bodyArgument(arguments);
    // The endpoint path is derived from the body text; no body or no recognised path leads to the
    // refused-body answer.
    const auto path = body ? CloudRequestBody::endpointPath(textOf(*body)) : std::nullopt;
    if (!requestID || !path) {
        reply(failure(DesktopCloudChannel::refusedBody, "The request body was refused."));
        return;
    }
    // Checked before queuing so a request without a stored key is answered at once and never
    // enters the line.
    if (!keys_->keyStored()) {
        reply(failure(DesktopCloudChannel::noKey, "No OpenRouter key is stored."));
        return;
    }
    const std::string tag = tagOf(*requestID);
    // The body moves into a shared, read-only vector so the queued task and its string_view
    // outlive this call.
    auto shared = std::make_shared<const Bytes>(std::move(*body));
    // The line either runs the task with an abort flag or calls the cancel handler; when enqueue
    // returns false neither has run, and the reply says a request of that identifier is already
    // under way.
    const bool queued = line_->enqueue(
        caller, *requestID,
        [self = shared_from_this(), tag, path = *path, shared,
         reply](const std::atomic<bool>& aborted) {
            self->transfer(tag, path, textOf(*shared), aborted, reply);
        },
        [reply] { reply(failure("openrouter_cancelled", "The request was cancelled.")); });
    if (!queued) {
        reply(failure("openrouter_request_failed", "A request of that identifier is on its way."));
    }
}

void CloudAnswers::transfer(const std::string& tag, std::string_view path, std::string_view body,
                            const std::atomic<bool>& aborted,
                            const DesktopRelayHost::Reply& reply) {
    // The key may have changed while the request waited.
    const auto key = keys_->keyInUse();
    if (!key) {
        reply(failure(DesktopCloudChannel::noKey, "No OpenRouter key is stored."));
        return;
    }
    // The time covers only the post itself, not the wait in the line.
    const auto started = std::chrono::steady_clock::now();
    auto outcome = sender_->post(path, *key, body, aborted, tag);
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count();
    if (auto* answer = std::get_if<CloudHttpSender::Answer>(&outcome)) {
        KavriLog::info(answersArea, tag + ": HTTP " + std::to_string(answer->status) + " in " +
                                        std::to_string(milliseconds) + " ms");
        // A 401 tells the key store which key was refused, and the answer is still passed back to
        // the peer.
        if (answer->status == 401) keys_->refused(*key);
        Json value = Json::object();
        value["status"] = answer->status;
        // The response body goes back as JSON binary, matching how send receives its body.
        value["body"] =
            Json::binary(Json::binary_t::container_type(answer->body.begin(), answer->body.end()));
        reply(DesktopChannelAnswer::result(std::move(value)));
    } else if (std::get<CloudHttpSender::Failure>(outcome) == CloudHttpSender::Failure::aborted) {
        KavriLog::info(answersArea,
                       tag + ": cancelled after " + std::to_string(milliseconds) + " ms");
        reply(failure("openrouter_cancelled", "The request was cancelled."));
    } else {
        reply(failure("openrouter_request_failed", "OpenRouter gave no usable answer."));
    }
}

}  // namespace kavri
