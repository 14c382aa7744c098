#include "channels/relay/DesktopRelayConnection.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "channels/relay/DesktopEventCatchUp.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

namespace {

// Closes the stream while it lives; the connection may be gone when this runs.
std::function<void()> closerOf(const std::shared_ptr<DesktopRelayByteStream>& stream) {
    return [weak = std::weak_ptr<DesktopRelayByteStream>(stream)] {
        if (auto stream = weak.lock()) stream->close();
    };
}

// Logs a lost connection the first time it is called for the flag.
void logLossOnce(std::atomic<bool>& logged, const std::exception* error) {
    if (logged.exchange(true)) return;
    if (error) return KavriLog::warning("host", "frame not sent", *error);
    KavriLog::warning("host", "frame not sent: the connection has ended");
}

}  // namespace

DesktopRelayConnection::DesktopRelayConnection(std::shared_ptr<DesktopRelayByteStream> stream,
                                               DesktopOutgoingQueue::Limits limits)
    : stream_(std::move(stream)) {
    // The writer's callbacks hold the stream and the flag, never this connection, which may be
    // gone when they run.
    std::weak_ptr<DesktopRelayByteStream> weakStream = stream_;
    auto closeStream = closerOf(stream_);
    auto logged = lossLogged_;
    DesktopOutgoingQueue::Callbacks callbacks;
    callbacks.onFailure = [logged, closeStream](const std::exception& error) {
        logLossOnce(*logged, &error);
        closeStream();
    };
    callbacks.onStall = [logged, closeStream, limits] {
        logged->store(true);
        KavriLog::warning(
            "host",
            "the relay peer read nothing for " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(*limits.stallLimit).count()) +
                " s while frames waited: the connection is ended");
        closeStream();
    };
    outgoing_ = DesktopOutgoingQueue::start(
        "relay writer", "the relay peer",
        [weakStream](std::span<const std::uint8_t> bytes) {
            const auto stream = weakStream.lock();
            if (!stream) throw std::runtime_error("the relay stream is gone");
            stream->write(bytes);
        },
        limits, std::move(callbacks),
        [weakStream](std::span<const std::uint8_t> bytes) -> std::size_t {
            const auto stream = weakStream.lock();
            return stream ? stream->writeWithoutWaiting(bytes) : 0;
        });
}

DesktopRelayConnection::~DesktopRelayConnection() {
    outgoing_->close();
}

void DesktopRelayConnection::start(OnMessage onMessage, DesktopRelayByteStream::OnEnd onEnd) {
    stream_->start([this, onMessage = std::move(onMessage)](
                       std::span<const std::uint8_t> chunk) { receive(chunk, onMessage); },
                   std::move(onEnd));
}

bool DesktopRelayConnection::send(const Json& message) {
    DesktopRelayFrames::Bytes frame = outgoing_->takeBuffer();
    try {
        DesktopRelayFrames::encodeMessage(message, frame);
    } catch (const DesktopRelayFrames::Failure& failure) {
        KavriLog::warning("host", "frame not sent", failure);
        return false;
    }
    if (outgoing_->push(std::move(frame),
                        [&] { return DesktopEventCatchUp::ofRelayMessage(message); }))
        return true;
    logLossOnce(*lossLogged_, nullptr);
    return false;
}

void DesktopRelayConnection::close() noexcept {
    outgoing_->close();
    stream_->close();
}

std::size_t DesktopRelayConnection::queuedBytes() const {
    return outgoing_->queuedBytes();
}

bool DesktopRelayConnection::waitUntilWritten(std::chrono::steady_clock::duration timeout) {
    return outgoing_->waitUntilWritten(timeout);
}

void DesktopRelayConnection::receive(std::span<const std::uint8_t> chunk,
                                     const OnMessage& onMessage) {
    // The payloads lie in the chunk or the reader's buffer: they are read before the lock goes.
    std::vector<std::optional<Json>> messages;
    std::optional<DesktopRelayFrames::Failure> refused;
    {
        MutexLock guard(readLock_);
        auto received = reader_.append(chunk);
        for (const auto payload : received.payloads)
            messages.push_back(DesktopRelayFrames::message(payload));
        refused = std::move(received.refused);
    }
    for (auto& message : messages) {
        if (!message) {
            KavriLog::warning("host", "unreadable frame dropped");
            continue;
        }
        onMessage(std::move(*message));
    }
    if (!refused) return;
    // The frames before the refused one were handled, and what they were answered with at once
    // is queued: it goes out before the end, while the reader takes nothing more.
    KavriLog::warning(
        "host", "relay frame refused: the connection ends once what was sent before is written",
        *refused);
    outgoing_->endOnceWritten(closerOf(stream_));
}

}  // namespace kavri
