#pragma once
// The cloud program's OpenRouter operations as relay calls on its service channel, over the
// client that connect gives (asked once per operation, so a replaced connection is used from
// the next operation on):
//   keyStored  "keyStored"                           a truth result, else false
//   send       "send" {"requestID", "body" (bytes)}  {"status": integer, "body": bytes}: the
//              reply (empty body when "body" is not bytes); failure "openrouter_no_key":
//              keyMissing; "openrouter_refused_body": requestRefused; anything else:
//              requestFailed
//   waits      "waits" {"requestID"}                 a truth result, else false
//   turn       "turn" {"requestID"}                  any answer
//   cancel     "cancel" {"requestID"}                any answer
//   storeKey   "storeInheritedKey" {"key"}           a truth result, else false
//   removeKey  "removeInheritedKey"                  a truth result, else false
//   keyInUse   "keyInUse"                            a text result, else none
// Without a client every operation replies at once, on the caller's thread, as for anything
// else (turn and cancel reply at once). Never throws; keeps no state besides connect.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "inference/service/CloudTranscriptionCalls.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

class DesktopChannelAnswer;
class DesktopRelayClient;

class DesktopRelayCloudCalls final : public CloudTranscriptionCalls {
  public:
    // A started client of the cloud program, or null when there is none.
    using Connect = std::function<std::shared_ptr<DesktopRelayClient>()>;

    explicit DesktopRelayCloudCalls(Connect connect);

    void keyStored(FlagReply reply) override;
    void send(const std::string& requestID, const std::string& requestBody,
              SendReply reply) override;
    void waits(const std::string& requestID, FlagReply reply) override;
    void turn(const std::string& requestID, DoneReply reply) override;
    void cancel(const std::string& requestID, DoneReply reply) override;
    void storeKey(const std::string& key, FlagReply reply) override;
    void removeKey(FlagReply reply) override;
    void keyInUse(TextReply reply) override;

    // The reply a "send" answer stands for. Any thread.
    static SendResult sendResult(const DesktopChannelAnswer& answer);

  private:
    // Calls method with arguments and hands reply the answer; without a client, hands it none.
    void call(const std::string& method, std::optional<Json> arguments,
              std::function<void(const DesktopChannelAnswer* answer)> reply);

    const Connect connect_;
};

}  // namespace kavri
