#pragma once
// The way out to the phone of one link: every message to the phone is handed to a bounded queue
// whose writer thread of its own writes it on the link's stream, so that no relay reader, app
// command, timer or lock ever waits on the phone's socket.
//
// Up to the bound every message waits, in order. Beyond it a job's progress takes the place of
// that job's progress still queued (the phone needs only its latest); every other message (an
// answer, a failure, a result, a chunk) is kept, in order. Large deliveries (a fetch's chunks,
// results) are produced only as the phone reads: sendWhenRoom waits for room, on the link's own
// delivery thread.
//
// A phone that reads nothing for the stall limit while anything waits for it, or whose stream
// fails, ends the link: the stream is closed (so the link's reader ends), the cause is logged
// once (area "link"), and every later send is refused. finish() ends the link from its own
// reader once what is queued had its chance to go out.
//
// Any thread may send; sendWhenRoom not on the writer thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/pairing/CompanionByteStream.hpp"
#include "channels/relay/DesktopOutgoingQueue.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class PhoneLinkOutbox : public std::enable_shared_from_this<PhoneLinkOutbox> {
  public:
    using Bytes = std::vector<std::uint8_t>;

    struct Limits {
        // Bytes queued up to which every message is kept; what sendWhenRoom waits for.
        std::size_t bound = 4 * 1024 * 1024;
        // How long the phone may read nothing while anything waits for it.
        std::chrono::steady_clock::duration stallLimit = std::chrono::seconds(30);
    };

    // Starts the writer thread over the stream, which must stay until finish() has returned.
    // Throws std::system_error when no thread can start.
    static std::shared_ptr<PhoneLinkOutbox> open(CompanionByteStream& stream, Limits limits);
    ~PhoneLinkOutbox();
    PhoneLinkOutbox(const PhoneLinkOutbox&) = delete;
    PhoneLinkOutbox& operator=(const PhoneLinkOutbox&) = delete;

    // Hands an answer over; never waits. False once the link has ended.
    bool send(Bytes message);
    // Hands a job's progress over; beyond the bound it replaces the job's progress still queued.
    // Never waits. False once the link has ended.
    bool sendProgress(Bytes message, const std::string& requestID);
    // Waits until the queue has room for a message of the size (at once while it is empty), as
    // the phone reads; false once the link has ended.
    bool waitForRoom(std::size_t bytes);
    // Hands the message over once the queue has room for it. False once the link has ended.
    bool sendWhenRoom(Bytes message);
    // An empty buffer for the next large message: one the writer has finished with, or a new one
    // (DesktopOutgoingQueue::takeBuffer).
    Bytes takeBuffer();
    // Whether the link has ended (the phone stalled, a write failed, or finish()).
    bool isEnded() const;
    // Lets what is queued go out for at most the grace, then ends the queue, closes the stream
    // and returns once the writer no longer touches it. On the link's reading thread, once.
    void finish(std::chrono::steady_clock::duration grace);

  private:
    explicit PhoneLinkOutbox(CompanionByteStream& stream);
    // Closes the stream unless finish() has let go of it; any thread.
    void closeStream() noexcept;

    std::shared_ptr<DesktopOutgoingQueue> queue_;
    mutable Mutex lock_;
    CompanionByteStream* stream_ GUARDED_BY(lock_);
};

}  // namespace kavri
