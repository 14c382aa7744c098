#pragma once
// The plain C surface between the app's native runner and the library: text as NUL-terminated
// UTF-8, bytes as a pointer and a signed count, an opaque context for replies. Converts the
// runner's send callback into a closure over text and bytes, and one incoming message with its
// reply callback into one call of a handler closure.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kavri {

extern "C" {
// The runner's entry for messages from the library; bytes may be null when count is 0.
typedef void (*RunnerSendCallback)(const char* channel, const std::uint8_t* bytes,
                                   std::intptr_t count);
// Answers one incoming message, identified by the runner's context.
typedef void (*RunnerReplyCallback)(void* context, const std::uint8_t* bytes, std::intptr_t count);
// The runner's close and quit entries.
typedef void (*RunnerVoidCallback)();
}

struct RunnerBridgeSurface {
    using Bytes = std::vector<std::uint8_t>;
    // Sends one message to the runner; any thread (the runner's callback must accept that).
    using Send = std::function<void(const std::string& channel, std::span<const std::uint8_t>)>;
    // Answers one incoming message; valid after message has returned, from any thread.
    using Reply = std::function<void(std::span<const std::uint8_t>)>;
    using Handler = std::function<void(const std::string& channel, Bytes bytes, Reply reply)>;

    // A closure that passes the channel's NUL-terminated form, the bytes' start and their count
    // (0 for an empty message) to the callback; both stay valid only during the call.
    static Send send(RunnerSendCallback callback);

    // Calls handle once, before returning, with the channel text (ill-formed UTF-8 repaired),
    // the bytes (empty when the pointer is absent) and a reply closure that passes the reply's
    // start and count with the context to the reply callback. A negative count or an absent
    // channel is refused: handle is not called, an empty reply goes back at once and a warning
    // is logged. Any thread.
    static void message(const char* channel, const std::uint8_t* bytes, std::intptr_t length,
                        void* context, RunnerReplyCallback reply, const Handler& handle);
};

}  // namespace kavri
