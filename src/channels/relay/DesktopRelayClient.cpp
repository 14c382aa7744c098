/*
 * Client side of a relay connection. Outgoing calls get numbered ids, and each reply waits in
 * pending_ until an answer with that id arrives; streams_ holds one listener per channel. receive
 * sorts incoming messages into answers and events. When the connection ends, every pending reply
 * and listener gets the channel's unavailable error and onEnd runs. lock_ guards the maps and
 * ended_, and replies and listeners are called outside it.
 */
#include "channels/relay/DesktopRelayClient.hpp"

#include <utility>
#include <vector>

#include "channels/desktop/DesktopChannelRouter.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopRelayMessages.hpp"
#include "channels/relay/DesktopRelayValues.hpp"
#include "platform/json/JsonNumbers.hpp"

namespace kavri {

DesktopRelayClient::StreamEvent::StreamEvent(Kind kind, std::optional<Json> value,
                                             std::optional<DesktopChannelError> error)
    : kind_(kind), value_(std::move(value)), error_(std::move(error)) {}

DesktopRelayClient::StreamEvent DesktopRelayClient::StreamEvent::event(std::optional<Json> value) {
    return StreamEvent(Kind::event, std::move(value), std::nullopt);
}

DesktopRelayClient::StreamEvent DesktopRelayClient::StreamEvent::error(DesktopChannelError error) {
    return StreamEvent(Kind::error, std::nullopt, std::move(error));
}

DesktopRelayClient::StreamEvent DesktopRelayClient::StreamEvent::end() {
    return StreamEvent(Kind::end, std::nullopt, std::nullopt);
}

DesktopRelayClient::DesktopRelayClient(std::shared_ptr<DesktopRelayByteStream> stream)
    : connection_(std::move(stream)) {}

// start calls shared_from_this, so the client must already be owned by a shared_ptr; make gives it
// one.
std::shared_ptr<DesktopRelayClient> DesktopRelayClient::make(
    std::shared_ptr<DesktopRelayByteStream> stream) {
    return std::shared_ptr<DesktopRelayClient>(new DesktopRelayClient(std::move(stream)));
}

const DesktopChannelError& DesktopRelayClient::unavailable(std::string_view channel) {
    // Both recordings channels get the router's recordings error; any other channel gets the
    // general one.
    const bool recordings =
        channel == DesktopChannel::recordings || channel == DesktopChannel::recordingsEvents;
    return recordings ? DesktopChannelRouter::recordingsUnavailable()
                      : DesktopChannelRouter::unavailable();
}

void DesktopRelayClient::start(std::function<void()> onEnd) {
    {
        MutexLock guard(lock_);
        onEnd_ = onEnd ? std::move(onEnd) : [] {};
    }
    // The stream's callbacks hold the client until the stream ends.
    auto self = shared_from_this();
    connection_.start([self](Json message) { self->receive(message); },
                      [self] { self->connectionEnded(); });
}

void DesktopRelayClient::call(const std::string& channel, const std::string& method,
                              const std::optional<Json>& arguments, Reply reply) {
    callWith(channel, std::move(reply), [&](std::int64_t id) {
        return DesktopRelayMessages::call(id, channel, method, arguments);
    });
}

void DesktopRelayClient::call(const std::string& channel, const std::string& method,
                              std::optional<Json>&& arguments, Reply reply) {
    callWith(channel, std::move(reply), [&](std::int64_t id) {
        return DesktopRelayMessages::call(id, channel, method, std::move(arguments));
    });
}

void DesktopRelayClient::callWith(const std::string& channel, Reply reply,
                                  const std::function<Json(std::int64_t id)>& messageOf) {
    std::optional<std::int64_t> id;
    {
        MutexLock guard(lock_);
        // After the end no id is handed out, so the call fails at once instead of waiting in
        // pending_ that nothing will drain.
        if (!ended_) {
            id = nextID_++;
            pending_.emplace(*id, Pending{channel, std::move(reply)});
        }
    }
    if (!id) {
        reply(DesktopChannelAnswer::failure(unavailable(channel)));
        return;
    }
    // The entry is in pending_ before sending, so an answer that arrives before send returns still
    // finds it.
    if (connection_.send(messageOf(*id))) return;
    std::optional<Pending> failed;
    {
        MutexLock guard(lock_);
        // connectionEnded may already have taken the entry; whoever removes it replies, so the
        // reply runs once.
        if (auto found = pending_.extract(*id)) failed = std::move(found.mapped());
    }
    if (failed) failed->reply(DesktopChannelAnswer::failure(unavailable(channel)));
}

void DesktopRelayClient::listen(const std::string& channel, const std::optional<Json>& arguments,
                                Listener onEvent) {
    bool ended = false;
    {
        MutexLock guard(lock_);
        ended = ended_;
        // A second listen on the same channel replaces the earlier listener.
        if (!ended) streams_[channel] = onEvent;
    }
    if (!ended && connection_.send(DesktopRelayMessages::listen(channel, arguments))) return;
    {
        MutexLock guard(lock_);
        streams_.erase(channel);
    }
    onEvent(StreamEvent::error(unavailable(channel)));
}

void DesktopRelayClient::cancel(const std::string& channel) {
    bool listened = false;
    {
        MutexLock guard(lock_);
        listened = streams_.erase(channel) > 0;
    }
    // A cancel is sent only for a channel that still had a listener; the removed listener gets no
    // end event.
    if (listened) connection_.send(DesktopRelayMessages::cancel(channel));
}

void DesktopRelayClient::close() {
    connection_.close();
}

bool DesktopRelayClient::waitUntilWritten(std::chrono::steady_clock::duration timeout) {
    return connection_.waitUntilWritten(timeout);
}

bool DesktopRelayClient::isEnded() const {
    MutexLock guard(lock_);
    return ended_;
}

void DesktopRelayClient::receive(const Json& message) {
    // An id that wholeInt64 reads as a whole number makes an answer; otherwise a string channel
    // makes an event, and anything else is dropped.
    if (message.empty()) return;
    if (const auto id = message.find("id"); id != message.end()) {
        if (const auto number = wholeInt64(*id)) {
            receiveAnswer(*number, message);
            return;
        }
    }
    const auto channel = message.find("channel");
    if (channel != message.end() && channel->is_string()) {
        receiveEvent(channel->get<std::string>(), message);
    }
}

void DesktopRelayClient::receiveAnswer(std::int64_t id, const Json& message) {
    std::optional<Pending> answered;
    {
        MutexLock guard(lock_);
        if (auto found = pending_.extract(id)) answered = std::move(found.mapped());
    }
    // An answer for an unknown or already failed id is dropped.
    if (answered) answered->reply(DesktopRelayMessages::answer(message));
}

void DesktopRelayClient::receiveEvent(const std::string& channel, const Json& message) {
    const auto end = message.find("end");
    const bool ends = end != message.end() && end->is_boolean() && end->get<bool>();
    Listener listener;
    {
        MutexLock guard(lock_);
        const auto found = streams_.find(channel);
        if (found == streams_.end()) return;
        // An end removes the listener, so the end event is its last; other events copy it and
        // leave it in place.
        if (ends) {
            listener = std::move(found->second);
            streams_.erase(found);
        } else {
            listener = found->second;
        }
    }
    if (ends) {
        listener(StreamEvent::end());
        return;
    }
    // An error event keeps the listener; a message with neither error nor event delivers nothing.
    if (const auto error = message.find("error"); error != message.end() && error->is_object()) {
        listener(StreamEvent::error(DesktopRelayMessages::error(*error)));
        return;
    }
    if (const auto event = message.find("event"); event != message.end()) {
        listener(StreamEvent::event(DesktopRelayValues::decode(*event)));
    }
}

void DesktopRelayClient::connectionEnded() {
    std::map<std::int64_t, Pending> pending;
    std::map<std::string, Listener> streams;
    std::function<void()> onEnd;
    {
        MutexLock guard(lock_);
        ended_ = true;
        pending.swap(pending_);
        streams.swap(streams_);
        // ended_ is set in the same locked step that drains the maps, so a later call or listen
        // fails at once instead of landing in a drained map.
        onEnd = std::exchange(onEnd_, nullptr);
    }
    for (auto& [id, call] : pending)
        call.reply(DesktopChannelAnswer::failure(unavailable(call.channel)));
    for (auto& [channel, listener] : streams) listener(StreamEvent::error(unavailable(channel)));
    if (onEnd) onEnd();
}

}  // namespace kavri
