#pragma once
// The cloud program's OpenRouter key operations over relay, for the transport program's router:
// calls on the cloud control channel of a client that connect gives (asked on every call).
//   storeKey   "storeKey" {"key": key}   reply: the result when it is a truth value
//   removeKey  "removeKey"               reply: the result when it is a truth value
//   keyState   "keyState"                reply: the result when it is a whole number
// Anything else (no client, a failure, not implemented, another result) replies no value.
// Never throws. Holds no lock and no state besides connect; replies run on the relay client's
// delivery thread, or at once on the calling thread when there is no client.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channels/relay/DesktopCloudService.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

class DesktopRelayClient;

class DesktopRelayCloudService final : public DesktopCloudService {
  public:
    // A started client of the cloud program, or null when it cannot be reached.
    using Connect = std::function<std::shared_ptr<DesktopRelayClient>()>;

    explicit DesktopRelayCloudService(Connect connect);

    void storeKey(const std::string& key, FlagReply reply) override;
    void removeKey(FlagReply reply) override;
    void keyState(StateReply reply) override;

  private:
    void call(const std::string& method, const std::optional<Json>& arguments,
              std::function<void(std::optional<Json> result)> reply);

    const Connect connect_;
};

}  // namespace kavri
