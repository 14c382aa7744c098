/*
 * Adapts the runner's C callbacks to library closures. send wraps a send callback so that text and
 * byte spans reach it as a C string, a data pointer and a signed count. message checks one
 * incoming C message, copies it, and hands it to the handler together with a reply closure.
 */
#include "channels/desktop/RunnerBridgeSurface.hpp"

#include <utility>

#include "logging/KavriLog.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

RunnerBridgeSurface::Send RunnerBridgeSurface::send(RunnerSendCallback callback) {
    return [callback](const std::string& channel, std::span<const std::uint8_t> bytes) {
        // An empty span goes out as a null pointer with count 0, whatever its data() holds.
        callback(channel.c_str(), bytes.empty() ? nullptr : bytes.data(),
                 static_cast<std::intptr_t>(bytes.size()));
    };
}

void RunnerBridgeSurface::message(const char* channel, const std::uint8_t* bytes,
                                  std::intptr_t length, void* context, RunnerReplyCallback reply,
                                  const Handler& handle) {
    // A refused message still gets one empty reply, so the runner's context is answered.
    if (channel == nullptr || length < 0) {
        KavriLog::warning("runner", channel == nullptr ? "message without a channel refused"
                                                       : "message with a negative length refused");
        reply(context, nullptr, 0);
        return;
    }
    Bytes message;
    // The bytes are copied because the runner's buffer is only known to be valid during this call.
    // A null pointer with a positive length yields an empty message.
    if (bytes != nullptr) message.assign(bytes, bytes + length);
    // The reply closure captures the callback and the context by value, so it can run after
    // message has returned.
    handle(utf8::repaired(channel), std::move(message),
           [reply, context](std::span<const std::uint8_t> answer) {
               reply(context, answer.empty() ? nullptr : answer.data(),
                     static_cast<std::intptr_t>(answer.size()));
           });
}

}  // namespace kavri
