#pragma once
// The cloud program's answers to its peers. Each connection is served by one relay host:
//   "cloud_control" (the transport program only): "storeKey" {"key"}, "removeKey", "keyState"
//   "cloud_service" (the recordings and inference programs only): "send" {"requestID", "body"
//   (bytes)}, "waits", "turn", "cancel" {"requestID"}, "keyStored", "storeInheritedKey"
//   {"key"}, "removeInheritedKey", "keyInUse"
// Who may call which channel is DesktopCloudChannel::peers, by the name the hosting
// established; any other call is answered not implemented after the warning "<peer> may not
// call <method> on <channel>" (area "host"), every listen refused with "peer_refused".
//
// "send" checks before any HTTP: a body the service would not take answers the failure
// "openrouter_refused_body", no key in use "openrouter_no_key"; otherwise the request joins
// the turn line and, at its turn, goes to the service with the key then in use; the answer is
// {"status", "body" (bytes)} as the service gave it, or the failure "openrouter_request_failed"
// (no usable HTTP answer, one over CloudHttpSender::maximumAnswerBytes) or
// "openrouter_cancelled" (cancelled before its answer). A 401 marks the key refused. A
// connection's end withdraws its requests from the line.
//
// Handlers run on the connection's delivery thread; send answers on the line's thread. Any
// thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channels/relay/DesktopRelayHost.hpp"

namespace kavri {

class CloudHttpSender;
class CloudKeys;
class CloudTurnLine;

class CloudAnswers : public std::enable_shared_from_this<CloudAnswers> {
  public:
    // The sender is used only on the line's thread.
    CloudAnswers(std::shared_ptr<CloudKeys> keys, std::shared_ptr<CloudHttpSender> sender,
                 std::shared_ptr<CloudTurnLine> line);

    // Starts host for the peer; onEnd runs once the connection has ended and its requests left
    // the line.
    void serve(const std::shared_ptr<DesktopRelayHost>& host, const std::string& peer,
               std::function<void()> onEnd);

    // One call of the connection caller (any pointer naming it) from peer; a request body is
    // taken out of arguments, not copied.
    void answer(const void* caller, const std::string& peer, const std::string& channel,
                const std::string& method, std::optional<Json> arguments,
                DesktopRelayHost::Reply reply);
    // A listen from peer: always refused.
    static std::optional<DesktopChannelError> listen(const std::string& peer,
                                                     const std::string& channel);

  private:
    void control(const std::string& method, const std::optional<Json>& arguments,
                 DesktopRelayHost::Reply reply);
    void service(const void* caller, const std::string& method, std::optional<Json> arguments,
                 DesktopRelayHost::Reply reply);
    void send(const void* caller, std::optional<Json> arguments, DesktopRelayHost::Reply reply);
    // Runs on the line's thread at the request's turn.
    void transfer(const std::string& tag, std::string_view path, std::string_view body,
                  const std::atomic<bool>& aborted, const DesktopRelayHost::Reply& reply);

    const std::shared_ptr<CloudKeys> keys_;
    const std::shared_ptr<CloudHttpSender> sender_;
    const std::shared_ptr<CloudTurnLine> line_;
};

}  // namespace kavri
