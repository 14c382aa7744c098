#include "programs/kavri-transport/PhoneLinkOutbox.hpp"

#include "logging/KavriLog.hpp"

namespace kavri {

namespace {

// What the writer hands the stream at once: a phone that still reads, however slowly (down to
// about 9 KB/s), takes a slice within the stall limit, so it is told from one that stopped.
constexpr std::size_t writeSlice = 256 * 1024;
// What the writer's end waits for at most once the stream is closed (a write returns at once).
constexpr auto writerEndPatience = std::chrono::seconds(10);

}  // namespace

PhoneLinkOutbox::PhoneLinkOutbox(CompanionByteStream& stream) : stream_(&stream) {}

std::shared_ptr<PhoneLinkOutbox> PhoneLinkOutbox::open(CompanionByteStream& stream, Limits limits) {
    std::shared_ptr<PhoneLinkOutbox> outbox(new PhoneLinkOutbox(stream));
    // The callbacks hold the outbox weakly: the link may be gone when a late one runs.
    std::weak_ptr<PhoneLinkOutbox> weak = outbox;
    DesktopOutgoingQueue::Callbacks callbacks;
    callbacks.onFailure = [weak](const std::exception& error) {
        KavriLog::warning("link", "a message to the phone could not be sent; the link ends", error);
        if (auto live = weak.lock()) live->closeStream();
    };
    callbacks.onStall = [weak, limits] {
        KavriLog::warning(
            "link", "the phone read nothing for " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::milliseconds>(limits.stallLimit)
                                .count()) +
                        " ms while messages waited for it; the link ends");
        if (auto live = weak.lock()) live->closeStream();
    };
    DesktopOutgoingQueue::Limits queueLimits;
    queueLimits.bound = limits.bound;
    queueLimits.endAllowance = 0;
    queueLimits.stallLimit = limits.stallLimit;
    queueLimits.stallBelowBound = true;
    queueLimits.writeSlice = writeSlice;
    // The stream outlives every write: finish() waits for the writer before it lets go.
    CompanionByteStream* target = &stream;
    outbox->queue_ = DesktopOutgoingQueue::start(
        "phone writer", "the phone",
        [target](std::span<const std::uint8_t> bytes) { target->writeAll(bytes); }, queueLimits,
        std::move(callbacks));
    return outbox;
}

PhoneLinkOutbox::~PhoneLinkOutbox() {
    if (queue_) queue_->close();
}

bool PhoneLinkOutbox::send(Bytes message) {
    return queue_->push(std::move(message), [] { return DesktopCatchUp::always(); });
}

bool PhoneLinkOutbox::sendProgress(Bytes message, const std::string& requestID) {
    return queue_->push(std::move(message), [&] { return DesktopCatchUp::latest(requestID); });
}

bool PhoneLinkOutbox::waitForRoom(std::size_t bytes) {
    return queue_->waitForRoom(bytes);
}

bool PhoneLinkOutbox::sendWhenRoom(Bytes message) {
    return waitForRoom(message.size()) && send(std::move(message));
}

PhoneLinkOutbox::Bytes PhoneLinkOutbox::takeBuffer() {
    return queue_->takeBuffer();
}

bool PhoneLinkOutbox::isEnded() const {
    return queue_->isEnded();
}

void PhoneLinkOutbox::finish(std::chrono::steady_clock::duration grace) {
    queue_->waitUntilWritten(grace);
    queue_->close();
    closeStream();
    // A write on a closed stream returns at once; the stream may go only once it has.
    if (!queue_->waitUntilWritten(writerEndPatience)) {
        KavriLog::error("link", "the phone's writer has not let go of its closed connection yet");
        while (!queue_->waitUntilWritten(writerEndPatience)) continue;
    }
    MutexLock hold(lock_);
    stream_ = nullptr;
}

void PhoneLinkOutbox::closeStream() noexcept {
    MutexLock hold(lock_);
    if (stream_ != nullptr) stream_->close();
}

}  // namespace kavri
