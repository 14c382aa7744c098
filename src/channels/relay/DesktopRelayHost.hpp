#pragma once
// The serving end of one relay connection (messages in DesktopRelayClient.hpp): turns the
// client's calls, listens and cancels into handler calls, sends each answer back with its call
// id, and is the event sink through which a listening client gets its events.
//
// Messages are handled on the connection's delivery thread, one at a time; handlers run there
// without the host's lock and may reply at once, later or from another thread. emit, fail and
// end may be called from any thread; events of a channel nobody listens to are dropped. The host
// lives until its stream ends (the stream's reader and the reply callbacks keep it).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "channels/relay/DesktopChannelAnswer.hpp"
#include "channels/relay/DesktopChannelEventSink.hpp"
#include "channels/relay/DesktopRelayConnection.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class DesktopRelayHost : public DesktopChannelEventSink,
                         public std::enable_shared_from_this<DesktopRelayHost> {
  public:
    // Sends the answer of one call; sending after the connection ended only logs.
    using Reply = std::function<void(DesktopChannelAnswer answer)>;
    using Answer = std::function<void(const std::string& channel, const std::string& method,
                                      std::optional<Json> arguments, Reply reply)>;
    // Absent accepts the listen; an error refuses it (sent once as an error event), leaving an
    // earlier accepted listen of the channel as it was.
    using OnListen = std::function<std::optional<DesktopChannelError>(
        const std::string& channel, std::optional<Json> arguments)>;
    using OnCancel = std::function<void(const std::string& channel)>;

    // Starts nothing but the connection's writer; limits bound what waits for a slow client.
    static std::shared_ptr<DesktopRelayHost> make(std::shared_ptr<DesktopRelayByteStream> stream,
                                                  DesktopOutgoingQueue::Limits limits = {});

    // Stores the handlers (an empty onListen accepts every channel, an empty onCancel does
    // nothing) and starts the connection; onEnd runs once when the stream has ended. Called once.
    void start(Answer answer, OnListen onListen = {}, OnCancel onCancel = {},
               std::function<void()> onEnd = {});

    void emit(const std::optional<Json>& value, const std::string& channel) override;
    void fail(const DesktopChannelError& error, const std::string& channel) override;
    void end(const std::string& channel) override;
    // Emits the address on the browser channel, which the app opens when it listens there.
    void openInRunnerBrowser(const std::string& address);
    void close();
    // Bytes waiting to be written to the client.
    std::size_t queuedBytes() const;
    // DesktopRelayConnection::waitUntilWritten.
    bool waitUntilWritten(std::chrono::steady_clock::duration timeout);

  private:
    DesktopRelayHost(std::shared_ptr<DesktopRelayByteStream> stream,
                     DesktopOutgoingQueue::Limits limits);
    void handle(const Json& message);
    void handleListen(const std::string& channel, const Json& message);
    void handleCancel(const std::string& channel);
    bool isListened(const std::string& channel);

    DesktopRelayConnection connection_;
    Mutex lock_;
    std::set<std::string> listening_ GUARDED_BY(lock_);
    Answer answer_ GUARDED_BY(lock_);
    OnListen onListen_ GUARDED_BY(lock_);
    OnCancel onCancel_ GUARDED_BY(lock_);
};

}  // namespace kavri
