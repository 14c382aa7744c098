#pragma once
// The calling end of a relay connection: calls on named channels, each answered once, and
// listens to event channels. Messages (one JSON object per frame; values in the relay value
// encoding):
//   client to host: {"id","channel","method","arguments"} a call; {"listen","arguments"};
//                   {"cancel"}
//   host to client: {"id","result"} | {"id","error"} | {"id","notImplemented":true} answers;
//                   {"channel","event"} | {"channel","error"} | {"channel","end":true} events
// An error object has "code", and "message" and "details" only when the error has them.
//
// The client lives until its stream ends (the stream's reader keeps it); close() ends it early.
// Any thread may call every operation. No callback runs under the client's lock; answers and
// events run on the stream's delivery thread, failures on the calling thread or the thread that
// ended the stream. A call has no time limit: it waits for its answer or the connection's end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "channels/relay/DesktopChannelAnswer.hpp"
#include "channels/relay/DesktopRelayConnection.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class DesktopRelayClient : public std::enable_shared_from_this<DesktopRelayClient> {
  public:
    // One event of a listened channel: an event value, an error event or the end.
    class StreamEvent {
      public:
        enum class Kind { event, error, end };
        static StreamEvent event(std::optional<Json> value);
        static StreamEvent error(DesktopChannelError error);
        static StreamEvent end();

        Kind kind() const noexcept { return kind_; }
        const std::optional<Json>& value() const noexcept { return value_; }
        const std::optional<DesktopChannelError>& failure() const noexcept { return error_; }
        bool operator==(const StreamEvent& other) const = default;

      private:
        StreamEvent(Kind kind, std::optional<Json> value, std::optional<DesktopChannelError> error);
        Kind kind_;
        std::optional<Json> value_;
        std::optional<DesktopChannelError> error_;
    };

    using Reply = std::function<void(DesktopChannelAnswer answer)>;
    using Listener = std::function<void(StreamEvent event)>;

    // Starts nothing.
    static std::shared_ptr<DesktopRelayClient> make(std::shared_ptr<DesktopRelayByteStream> stream);

    // Starts the connection; onEnd runs once after the stream has ended and every pending
    // reply and listener has been told. Called once, before any call or listen.
    void start(std::function<void()> onEnd = {});
    // Calls method on channel; reply runs exactly once: with the answer, or with
    // failure(unavailable(channel)) when the client has ended, the frame cannot be sent or the
    // connection ends first.
    void call(const std::string& channel, const std::string& method,
              const std::optional<Json>& arguments, Reply reply);
    // The same, the arguments taken apart for the frame rather than copied (a large text or
    // bytes in them is not copied again).
    void call(const std::string& channel, const std::string& method,
              std::optional<Json>&& arguments, Reply reply);
    // Listens to channel, replacing an earlier listener of it. On an ended client, or when the
    // frame cannot be sent, onEvent gets error(unavailable(channel)) at once.
    void listen(const std::string& channel, const std::optional<Json>& arguments, Listener onEvent);
    // Stops listening; the listener hears nothing more. Nothing is sent when none was there.
    void cancel(const std::string& channel);
    // Closes the stream; the end arrives through the stream.
    void close();
    bool isEnded() const;
    // DesktopRelayConnection::waitUntilWritten.
    bool waitUntilWritten(std::chrono::steady_clock::duration timeout);

    // The error of an unreachable peer: the router's recordingsUnavailable on the two
    // recordings channels, its unavailable on every other channel.
    static const DesktopChannelError& unavailable(std::string_view channel);

  private:
    explicit DesktopRelayClient(std::shared_ptr<DesktopRelayByteStream> stream);
    // Sends the call message that messageOf makes for the call's id.
    void callWith(const std::string& channel, Reply reply,
                  const std::function<Json(std::int64_t id)>& messageOf);
    void receive(const Json& message);
    void receiveAnswer(std::int64_t id, const Json& message);
    void receiveEvent(const std::string& channel, const Json& message);
    void connectionEnded();

    struct Pending {
        std::string channel;
        Reply reply;
    };

    DesktopRelayConnection connection_;
    mutable Mutex lock_;
    std::int64_t nextID_ GUARDED_BY(lock_) = 1;
    std::map<std::int64_t, Pending> pending_ GUARDED_BY(lock_);
    std::map<std::string, Listener> streams_ GUARDED_BY(lock_);
    bool ended_ GUARDED_BY(lock_) = false;
    std::function<void()> onEnd_ GUARDED_BY(lock_);
};

}  // namespace kavri
