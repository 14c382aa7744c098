/*
 * Dispatches each message the connection delivers. A string "listen" or "cancel" key is checked
 * first and wins even when the message also carries call keys. Otherwise the message needs a
 * whole-number id and a string channel and method to reach the answer handler; anything else is
 * logged and dropped. The listening_ set gates emit, fail and end. Handlers are copied out under
 * lock_ and called without it, so a handler may call back into the host.
 */
#include "channels/relay/DesktopRelayHost.hpp"

#include <utility>

#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopRelayMessages.hpp"
#include "channels/relay/DesktopRelayValues.hpp"
#include "logging/KavriLog.hpp"
#include "platform/json/JsonNumbers.hpp"

namespace kavri {

namespace {

// The string under key, or null when the key is absent or its value is not a string; the pointer
// points into message and is valid only while message is.
const std::string* text(const Json& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                        : nullptr;
}

// None when the message has no "arguments" key; otherwise whatever DesktopRelayValues::decode
// answers, which per the tests is none for a null value.
std::optional<Json> decodedArguments(const Json& message) {
    const auto found = message.find("arguments");
    return found == message.end() ? std::nullopt : DesktopRelayValues::decode(*found);
}

}  // namespace

// These defaults hold until start replaces them: a call is answered notImplemented, a listen is
// accepted, and a cancel does nothing.
DesktopRelayHost::DesktopRelayHost(std::shared_ptr<DesktopRelayByteStream> stream,
                                   DesktopOutgoingQueue::Limits limits)
    : connection_(std::move(stream), limits),
      answer_([](const std::string&, const std::string&, std::optional<Json>, Reply reply) {
          reply(DesktopChannelAnswer::notImplemented());
      }),
      onListen_([](const std::string&, std::optional<Json>) {
          return std::optional<DesktopChannelError>();
      }),
      onCancel_([](const std::string&) {}) {}

std::shared_ptr<DesktopRelayHost> DesktopRelayHost::make(
    std::shared_ptr<DesktopRelayByteStream> stream, DesktopOutgoingQueue::Limits limits) {
    // new is used instead of make_shared because the constructor is private. The host must be
    // owned by a shared_ptr before start, because start calls shared_from_this.
    return std::shared_ptr<DesktopRelayHost>(new DesktopRelayHost(std::move(stream), limits));
}

void DesktopRelayHost::start(Answer answer, OnListen onListen, OnCancel onCancel,
                             std::function<void()> onEnd) {
    {
        MutexLock guard(lock_);
        // An empty handler leaves the default in place instead of storing an empty function that
        // would later be called.
        if (answer) answer_ = std::move(answer);
        if (onListen) onListen_ = std::move(onListen);
        if (onCancel) onCancel_ = std::move(onCancel);
    }
    auto self = shared_from_this();
    // The message callback holds self, so the host lives as long as the connection keeps that
    // callback.
    connection_.start([self](Json message) { self->handle(message); },
                      [onEnd = std::move(onEnd)] {
                          if (onEnd) onEnd();
                      });
}

void DesktopRelayHost::handle(const Json& message) {
    if (const std::string* channel = text(message, "listen")) {
        handleListen(*channel, message);
        return;
    }
    if (const std::string* channel = text(message, "cancel")) {
        handleCancel(*channel);
        return;
    }
    const auto idValue = message.find("id");
    // wholeInt64 decides which ids count: the tests show 4.0 accepted as 4, while 8.5, "8" and
    // true are refused.
    const auto id = idValue == message.end() ? std::nullopt : wholeInt64(*idValue);
    const std::string* channel = text(message, "channel");
    const std::string* method = text(message, "method");
    if (!id || !channel || !method) {
        KavriLog::warning("host", "frame without a call dropped");
        return;
    }
    Answer answer;
    {
        MutexLock guard(lock_);
        // A copy taken under the lock, so the handler runs without lock_ held and may call emit or
        // end.
        answer = answer_;
    }
    // The reply holds the id and a shared_ptr to the host, so it stays usable after handle
    // returns, at a later time or on another thread.
    Reply reply = [self = shared_from_this(), id = *id](DesktopChannelAnswer result) {
        self->connection_.send(DesktopRelayMessages::answer(id, result));
    };
    answer(*channel, *method, decodedArguments(message), std::move(reply));
}

void DesktopRelayHost::handleListen(const std::string& channel, const Json& message) {
    OnListen onListen;
    bool listenedBefore = false;
    {
        MutexLock guard(lock_);
        // insert's second is false when the channel was already in the set, that is, when it was
        // listened before this message.
        listenedBefore = !listening_.insert(channel).second;
        onListen = onListen_;
    }
    // The channel is listened already, so an event the handler emits from inside arrives.
    const auto refusal = onListen(channel, decodedArguments(message));
    if (!refusal) return;
    // The error event is sent while the channel is still in the set, because fail sends only to a
    // listened channel.
    fail(*refusal, channel);
    // A refused listen leaves an earlier accepted one as it was.
    if (listenedBefore) return;
    MutexLock guard(lock_);
    listening_.erase(channel);
}

void DesktopRelayHost::handleCancel(const std::string& channel) {
    OnCancel onCancel;
    {
        MutexLock guard(lock_);
        // The channel leaves the set before onCancel runs, so an emit from inside the handler is
        // dropped.
        listening_.erase(channel);
        onCancel = onCancel_;
    }
    onCancel(channel);
}

bool DesktopRelayHost::isListened(const std::string& channel) {
    MutexLock guard(lock_);
    return listening_.contains(channel);
}

void DesktopRelayHost::emit(const std::optional<Json>& value, const std::string& channel) {
    if (isListened(channel)) connection_.send(DesktopRelayMessages::event(channel, value));
}

void DesktopRelayHost::fail(const DesktopChannelError& error, const std::string& channel) {
    if (isListened(channel)) connection_.send(DesktopRelayMessages::errorEvent(channel, error));
}

void DesktopRelayHost::end(const std::string& channel) {
    bool listened = false;
    {
        MutexLock guard(lock_);
        // erase answers the count it removed, so a second end of the same channel sends nothing.
        listened = listening_.erase(channel) > 0;
    }
    if (listened) connection_.send(DesktopRelayMessages::end(channel));
}

void DesktopRelayHost::openInRunnerBrowser(const std::string& address) {
    emit(Json(address), std::string(DesktopChannel::browser));
}

void DesktopRelayHost::close() {
    connection_.close();
}

std::size_t DesktopRelayHost::queuedBytes() const {
    return connection_.queuedBytes();
}

bool DesktopRelayHost::waitUntilWritten(std::chrono::steady_clock::duration timeout) {
    return connection_.waitUntilWritten(timeout);
}

}  // namespace kavri
