#include "channels/relay/DesktopRelayConnection.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "logging/KavriLog.hpp"

namespace kavri {

DesktopRelayConnection::DesktopRelayConnection(std::shared_ptr<DesktopRelayByteStream> stream)
    : stream_(std::move(stream)) {}

void DesktopRelayConnection::start(OnMessage onMessage, DesktopRelayByteStream::OnEnd onEnd) {
    stream_->start([this, onMessage = std::move(onMessage)](
                       std::span<const std::uint8_t> chunk) { receive(chunk, onMessage); },
                   std::move(onEnd));
}

bool DesktopRelayConnection::send(const Json& message) {
    DesktopRelayFrames::Bytes frame;
    try {
        frame = DesktopRelayFrames::encodeMessage(message);
    } catch (const DesktopRelayFrames::Failure& failure) {
        KavriLog::warning("host", "frame not sent", failure);
        return false;
    }
    try {
        MutexLock guard(writeLock_);
        stream_->write(frame);
    } catch (const std::exception& error) {
        KavriLog::warning("host", "frame not sent", error);
        return false;
    }
    return true;
}

void DesktopRelayConnection::close() noexcept {
    stream_->close();
}

void DesktopRelayConnection::receive(std::span<const std::uint8_t> chunk,
                                     const OnMessage& onMessage) {
    std::vector<DesktopRelayFrames::Bytes> payloads;
    try {
        MutexLock guard(readLock_);
        payloads = reader_.append(chunk);
    } catch (const DesktopRelayFrames::Failure&) {
        KavriLog::warning("host", "relay frame refused, connection closed");
        stream_->close();
        return;
    }
    for (const auto& payload : payloads) {
        auto message = DesktopRelayFrames::message(payload);
        if (!message) {
            KavriLog::warning("host", "unreadable frame dropped");
            continue;
        }
        onMessage(std::move(*message));
    }
}

}  // namespace kavri
