#pragma once
// The cloud program's OpenRouter operations as the inference program uses them: send a request
// body, ask whether it waits behind another OpenRouter step, wait for its turn, cancel it, and
// the key operations. Every reply is called exactly once, on any thread (the relay connection's
// reader, or at once on the caller). No operation throws; implementers are shared by
// std::shared_ptr and may be called from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "rules/openrouter/OpenRouterCall.hpp"

namespace kavri {

class CloudTranscriptionCalls {
  public:
    // The reply to a sent body: the HTTP reply as it came, or why there is none.
    using SendResult = std::variant<OpenRouterTranscriptionResponse, OpenRouterTranscriptionError>;
    using FlagReply = std::function<void(bool)>;
    using SendReply = std::function<void(SendResult)>;
    using DoneReply = std::function<void()>;
    using TextReply = std::function<void(std::optional<std::string>)>;

    // How long the blocking shortcuts wait for a reply.
    static constexpr double shortcutSeconds = 5;

    virtual ~CloudTranscriptionCalls() = default;
    // Whether an OpenRouter key is stored.
    virtual void keyStored(FlagReply reply) = 0;
    virtual void send(const std::string& requestID, const std::string& requestBody,
                      SendReply reply) = 0;
    // Whether the request waits behind another OpenRouter step.
    virtual void waits(const std::string& requestID, FlagReply reply) = 0;
    // Replies when the request's turn has come.
    virtual void turn(const std::string& requestID, DoneReply reply) = 0;
    // Replies once the cloud program has taken the cancellation.
    virtual void cancel(const std::string& requestID, DoneReply reply) = 0;
    // Whether the key was stored.
    virtual void storeKey(const std::string& key, FlagReply reply) = 0;
    // Whether the key was removed.
    virtual void removeKey(FlagReply reply) = 0;
    // The cloud program's text about the key in use, or none.
    virtual void keyInUse(TextReply reply) = 0;

    // Blocking forms of the key operations: each waits at most shortcutSeconds, without a
    // token, and answers false or none when no reply came in time (a late reply is dropped).
    // Any thread but the one replies arrive on.
    bool storeKeyNow(const std::string& key);
    bool removeKeyNow();
    std::optional<std::string> keyInUseNow();
};

}  // namespace kavri
