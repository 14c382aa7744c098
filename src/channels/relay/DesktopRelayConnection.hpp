#pragma once
// One end of a relay connection: sends and receives whole JSON objects as frames over a byte
// stream. Received messages are handed over on the stream's delivery thread, one at a time; a
// bad frame length closes the stream, an unreadable payload is dropped and the connection goes
// on. send() may be called from any thread: each frame is written whole, so frames of several
// senders never interleave.

#include <functional>
#include <memory>

#include "channels/relay/DesktopRelayByteStream.hpp"
#include "channels/relay/DesktopRelayFrames.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class DesktopRelayConnection {
  public:
    using OnMessage = std::function<void(Json message)>;

    explicit DesktopRelayConnection(std::shared_ptr<DesktopRelayByteStream> stream);

    // Starts the stream; onEnd is passed to it unchanged. Called once.
    void start(OnMessage onMessage, DesktopRelayByteStream::OnEnd onEnd);
    // Writes the message as one frame: true when it was written whole; false (after the warning
    // "frame not sent") when it is no writable object, too large, or the write failed. Never
    // throws.
    bool send(const Json& message);
    // Closes the stream. Never throws.
    void close() noexcept;

  private:
    void receive(std::span<const std::uint8_t> chunk, const OnMessage& onMessage);

    const std::shared_ptr<DesktopRelayByteStream> stream_;
    Mutex readLock_;
    Mutex writeLock_;
    DesktopRelayFrames::Reader reader_ GUARDED_BY(readLock_);
};

}  // namespace kavri
