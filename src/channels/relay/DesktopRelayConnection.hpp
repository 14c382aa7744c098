#pragma once
// One end of a relay connection: sends and receives whole JSON objects as frames over a byte
// stream. Received messages are handed over on the stream's delivery thread, one at a time; an
// unreadable payload is dropped and the connection goes on. A bad frame length ends the
// connection: every frame received before it is handed over (however the bytes arrived), nothing
// after it; the frames sent until then (among them what the handler answered those frames with
// at once) are written, and then the writer closes the stream. Frames sent after it are not
// sent. A peer that reads nothing is ended by the stall limit as ever.
//
// Frames go out through the connection's own outgoing queue and writer thread
// (DesktopOutgoingQueue, with the desktop channels' catch-up rules): send() hands a frame over
// and returns at once, whatever the peer does, and frames of several senders never interleave.
// A write that fails, or a peer that reads nothing for the stall limit while the queue stands at
// its bound, closes the stream, so the connection ends as at the peer's end; the loss is logged
// once ("frame not sent").

#include <atomic>
#include <functional>
#include <memory>

#include "channels/relay/DesktopOutgoingQueue.hpp"
#include "channels/relay/DesktopRelayByteStream.hpp"
#include "channels/relay/DesktopRelayFrames.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class DesktopRelayConnection {
  public:
    using OnMessage = std::function<void(Json message)>;

    // Starts the writer thread (std::system_error when it cannot start).
    explicit DesktopRelayConnection(std::shared_ptr<DesktopRelayByteStream> stream,
                                    DesktopOutgoingQueue::Limits limits = {});
    // Ends the outgoing queue; frames not yet written are dropped.
    ~DesktopRelayConnection();
    DesktopRelayConnection(const DesktopRelayConnection&) = delete;
    DesktopRelayConnection& operator=(const DesktopRelayConnection&) = delete;

    // Starts the stream; onEnd is passed to it unchanged. Called once.
    void start(OnMessage onMessage, DesktopRelayByteStream::OnEnd onEnd);
    // Queues the message as one frame: true when it was handed to the writer; false (after the
    // warning "frame not sent") when it is no writable object or too large, or once the
    // connection has ended (logged once per connection). Never blocks, never throws. Any thread.
    bool send(const Json& message);
    // Closes the stream; frames not yet written are dropped. Never throws.
    void close() noexcept;

    // Bytes waiting to be written.
    std::size_t queuedBytes() const;
    // Waits, at most for timeout, until every frame sent so far is written or the connection
    // has lost it; answers whether that came. Not on a thread that a write waits for.
    bool waitUntilWritten(std::chrono::steady_clock::duration timeout);

  private:
    void receive(std::span<const std::uint8_t> chunk, const OnMessage& onMessage);

    const std::shared_ptr<DesktopRelayByteStream> stream_;
    std::shared_ptr<DesktopOutgoingQueue> outgoing_;
    std::shared_ptr<std::atomic<bool>> lossLogged_ = std::make_shared<std::atomic<bool>>(false);
    Mutex readLock_;
    DesktopRelayFrames::Reader reader_ GUARDED_BY(readLock_);
};

}  // namespace kavri
