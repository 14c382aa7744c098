/*
 * Sits between the app's channel messages and the service programs' relay clients. `message`
 * decodes each call, answers names holding control characters as not implemented, routes the event
 * channels to `stream`, lets local handlers go first, and relays everything else to the client the
 * connection gives for that channel. Listens are remembered in `listening_`, so `follow` can
 * forward their events and `resume` can reopen them after a program starts again. When no client
 * is there, retries are scheduled with the restart backoff, each run keyed by a number in
 * `awaiting_` so that stale runs stop. It also tracks the recording and backend-started state to
 * repeat them after a restart, and opens sign-in pages announced on the browser channel.
 */
#include "channels/desktop/DesktopRunnerBridge.hpp"

#include <atomic>
#include <utility>

#include "channels/desktop/DesktopChannelRouter.hpp"
#include "channels/desktop/DesktopProgramRestart.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "logging/KavriLog.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {
namespace {

using StreamEvent = DesktopRelayClient::StreamEvent;

// Copied once into strings, so comparisons and map lookups against `std::string` channel names
// need no conversion.
const std::string backend(DesktopChannel::backend);
const std::string backendEvents(DesktopChannel::backendEvents);
const std::string recordingsEvents(DesktopChannel::recordingsEvents);
const std::string browser(DesktopChannel::browser);
// Nesting limit passed to the JSON reader when a recordings event arrives as text.
constexpr std::size_t eventDepth = 64;

// Lets a reply closure through once; later calls are dropped.
DesktopRunnerBridge::Reply once(DesktopRunnerBridge::Reply reply) {
    // The flag is shared by every copy of the returned closure, and `exchange` lets exactly one
    // caller through, even across threads.
    auto used = std::make_shared<std::atomic<bool>>(false);
    return [used, reply = std::move(reply)](std::span<const std::uint8_t> bytes) {
        if (!used->exchange(true)) reply(bytes);
    };
}

// Whether a channel or method name holds a control character (U+0000 to U+001F, U+007F to
// U+009F), which no channel or method name has. Such a name is answered here as unknown: a later
// step that reads the name as NUL-terminated text would serve it as a shorter one.
bool holdsControlCharacter(std::string_view name) {
    // The loop has no step of its own: it relies on `decodeReplacing` moving index past each
    // decoded character.
    for (std::size_t index = 0; index < name.size();)
        if (unicode::isControl(utf8::decodeReplacing(name, index))) return true;
    return false;
}

// Builds a success envelope whose value is a JSON string holding a small object, e.g.
// `backend_unavailable` gives the text `{"state":"backend_unavailable"}`. A state the codec
// refuses gives nothing to send.
std::optional<DesktopRunnerBridge::Bytes> stateEnvelope(std::string_view state) {
    try {
        return FlutterStandardCodec::encodeSuccess(
            Json(std::string("{\"state\":\"") + std::string(state) + "\"}"));
    } catch (const FlutterStandardCodec::Malformed&) {
        return std::nullopt;
    }
}

}  // namespace

// Built only through `make`, so it is owned by a `shared_ptr`; the callbacks rely on
// `weak_from_this`, which needs that owner.
std::shared_ptr<DesktopRunnerBridge> DesktopRunnerBridge::make(Connection connection, Local local,
                                                               Send send, OpenBrowser openBrowser,
                                                               Schedule schedule,
                                                               std::string signInHost) {
    return std::shared_ptr<DesktopRunnerBridge>(new DesktopRunnerBridge(
        std::move(connection), std::move(local), std::move(send), std::move(openBrowser),
        std::move(schedule), std::move(signInHost)));
}

DesktopRunnerBridge::DesktopRunnerBridge(Connection connection, Local local, Send send,
                                         OpenBrowser openBrowser, Schedule schedule,
                                         std::string signInHost)
    : connection_(std::move(connection)),
      local_(std::move(local)),
      send_(std::move(send)),
      openBrowser_(std::move(openBrowser)),
      schedule_(std::move(schedule)),
      signInHost_(std::move(signInHost)) {}

const std::set<std::string>& DesktopRunnerBridge::eventChannels() {
    // These three channels are streams, and `message` routes every call on them to `stream`
    // instead of relaying it.
    static const std::set<std::string> names = {
        backendEvents, std::string(DesktopChannel::modelInstallEvents), recordingsEvents};
    return names;
}

// Turns an answer into reply bytes, and a not-implemented answer becomes empty bytes. When the
// codec cannot hold the value or error, a bare `relay_invalid` error is sent instead, and if even
// that fails, empty bytes.
DesktopRunnerBridge::Bytes DesktopRunnerBridge::envelope(const DesktopChannelAnswer& answer) {
    try {
        switch (answer.kind()) {
            case DesktopChannelAnswer::Kind::result:
                return FlutterStandardCodec::encodeSuccess(answer.value());
            case DesktopChannelAnswer::Kind::failure:
                return FlutterStandardCodec::encodeError(
                    answer.error()->code(), answer.error()->message(), answer.error()->details());
            case DesktopChannelAnswer::Kind::notImplemented:
                return {};
        }
    } catch (const FlutterStandardCodec::Malformed& error) {
        KavriLog::warning("host", "an answer the codec cannot hold", error);
    }
    try {
        return FlutterStandardCodec::encodeError("relay_invalid", std::nullopt, std::nullopt);
    } catch (const FlutterStandardCodec::Malformed&) {
        return {};
    }
}

void DesktopRunnerBridge::message(const std::string& channel, std::span<const std::uint8_t> bytes,
                                  Reply reply) {
    // Wrapped first, so on every path below, whether a local handler or a relayed client answers,
    // the app gets at most one reply.
    reply = once(std::move(reply));
    FlutterStandardCodec::MethodCall call;
    try {
        call = FlutterStandardCodec::decodeMethodCall(bytes);
    } catch (const FlutterStandardCodec::Malformed&) {
        KavriLog::warning("host", "an unreadable channel message dropped");
        // An undecodable message is still answered, with empty bytes.
        reply({});
        return;
    }
    AnswerReply answer = [reply](DesktopChannelAnswer value) { reply(envelope(value)); };
    // Checked before any lookup, so such a name never reaches a stream, a local handler or a
    // client.
    if (holdsControlCharacter(channel) || holdsControlCharacter(call.method))
        return answer(DesktopChannelAnswer::notImplemented());
    if (eventChannels().contains(channel)) return stream(channel, call, answer);
    // Local handlers get the first chance; true means they took the call and will answer through
    // `answer`.
    if (local_(channel, call.method, call.arguments, answer)) return;
    // Recorded before relaying, whether or not the call then succeeds, so `resume` knows whether
    // to repeat `startBackend` after the backend's program starts again.
    if (channel == backend && (call.method == "startBackend" || call.method == "stopBackend")) {
        MutexLock guard(lock_);
        backendStarted_ = call.method == "startBackend";
    }
    auto client = connection_(channel);
    if (!client)
        return answer(DesktopChannelAnswer::failure(DesktopRelayClient::unavailable(channel)));
    // Each new backend client gets the browser listen once, before the account call, so a sign-in
    // page it announces can be opened.
    if (channel == backend && call.method == "googleDriveAccount") followBrowser(client);
    client->call(channel, call.method, call.arguments, answer);
}

void DesktopRunnerBridge::stream(const std::string& channel,
                                 const FlutterStandardCodec::MethodCall& call,
                                 const AnswerReply& reply) {
    if (call.method != "listen" && call.method != "cancel")
        return reply(DesktopChannelAnswer::notImplemented());
    if (call.method == "listen") {
        // Answered before it is made: the channel's program takes it or refuses it, and a
        // refusal comes on the stream (follow), an earlier listen going on as it was.
        reply(DesktopChannelAnswer::result(Json(nullptr)));
        bool damaged = false;
        {
            MutexLock guard(lock_);
            // The arguments are kept so a retry or restart can listen again with the same ones; a
            // second listen replaces the first one's arguments.
            listening_[channel] = call.arguments;
            damaged = damaged_;
        }
        listenOrAwait(channel, call.arguments);
        // A load failure reported before this listen is replayed to it, since `programCannotLoad`
        // only sends to a listener that already exists.
        if (channel == backendEvents && damaged) sendState(channel, "backend_damaged");
    } else {
        {
            MutexLock guard(lock_);
            listening_.erase(channel);
            // Erasing the await makes any pending retry for this channel stop at its number check.
            awaiting_.erase(channel);
        }
        // Cancel is answered with null even when no client is reachable to be told.
        if (auto client = connection_(channel)) client->cancel(channel);
        reply(DesktopChannelAnswer::result(Json(nullptr)));
    }
}

void DesktopRunnerBridge::listenOrAwait(const std::string& channel,
                                        const std::optional<Json>& arguments) {
    if (auto client = connection_(channel)) return listenOn(client, channel, arguments);
    // The channel is reported away at once, even while retries to reach its program go on.
    away(channel);
    // Without a scheduler there are no retries; the listen stays recorded, so a later `resume` can
    // reopen it.
    if (!schedule_) return;
    std::uint64_t number = 0;
    {
        MutexLock guard(lock_);
        if (awaiting_.contains(channel)) return;  // an earlier listen's tries go on
        // The number identifies this run of retries. A cancel followed by a new listen starts a
        // run with a new number, so callbacks from the older run find a mismatch and stop.
        number = ++awaits_;
        awaiting_.emplace(channel, number);
    }
    retryListenAfter(channel, number, 0);
}

void DesktopRunnerBridge::retryListenAfter(const std::string& channel, std::uint64_t number,
                                           int retries) {
    std::weak_ptr<DesktopRunnerBridge> weak = weak_from_this();
    // The attempt after `retries` tries waits `wait(retries+1)`: 1 s, then 2, 4, 8, 16, then 30.
    // The weak pointer lets a destroyed bridge drop the callback.
    schedule_(DesktopProgramRestart::wait(retries + 1), [weak, channel, number, retries] {
        if (auto bridge = weak.lock()) bridge->retryListen(channel, number, retries + 1);
    });
}

void DesktopRunnerBridge::retryListen(const std::string& channel, std::uint64_t number,
                                      int retries) {
    std::optional<Json> arguments;
    {
        MutexLock guard(lock_);
        const auto awaited = awaiting_.find(channel);
        // Stops when a cancel, a successful listen or a newer run has replaced this number.
        if (awaited == awaiting_.end() || awaited->second != number) return;
        const auto listened = listening_.find(channel);
        // The listen was cancelled meanwhile, so the await is dropped.
        if (listened == listening_.end()) {
            awaiting_.erase(awaited);
            return;
        }
        arguments = listened->second;
    }
    if (auto client = connection_(channel)) return listenOn(client, channel, arguments);
    // Retries go on until `retries` reaches the router's `startFetchRetries`.
    if (retries < DesktopChannelRouter::startFetchRetries)
        return retryListenAfter(channel, number, retries);
    {
        MutexLock guard(lock_);
        // Checked again under the lock, because a listen or cancel may have happened while it was
        // unlocked.
        const auto awaited = awaiting_.find(channel);
        if (awaited == awaiting_.end() || awaited->second != number) return;
        awaiting_.erase(awaited);
    }
    KavriLog::warning("host", "the listen on " + channel + " was given up: its program was not " +
                                  "reached in " + std::to_string(retries) + " tries");
}

void DesktopRunnerBridge::listenOn(const std::shared_ptr<DesktopRelayClient>& client,
                                   const std::string& channel,
                                   const std::optional<Json>& arguments) {
    {
        MutexLock guard(lock_);
        // Clearing the await first ends any retry run, since their check then finds no entry.
        awaiting_.erase(channel);
    }
    std::weak_ptr<DesktopRunnerBridge> weak = weak_from_this();
    // Only a weak pointer is captured, so the client's stream does not keep the bridge alive.
    client->listen(channel, arguments, [weak, channel](StreamEvent event) {
        if (auto bridge = weak.lock()) bridge->follow(channel, std::move(event));
    });
}

void DesktopRunnerBridge::follow(const std::string& channel, StreamEvent event) {
    {
        MutexLock guard(lock_);
        // Events arriving after a cancel or an end are dropped, because the entry is gone.
        if (!listening_.contains(channel)) return;
    }
    switch (event.kind()) {
        case StreamEvent::Kind::event: {
            // The recording state is read from the recordings stream before the event is
            // forwarded, so the backend channel is told of captures as they happen.
            if (channel == recordingsEvents)
                if (auto state = recordingState(event.value())) setRecording(*state);
            Bytes bytes;
            try {
                bytes = FlutterStandardCodec::encodeSuccess(event.value());
            } catch (const FlutterStandardCodec::Malformed&) {
                bytes.clear();
            }
            send_(channel, bytes);
            return;
        }
        case StreamEvent::Kind::end: {
            MutexLock guard(lock_);
            // The stream ended on the program's side. The listen is forgotten, so `resume` will
            // not reopen it, and empty bytes are sent for the end.
            listening_.erase(channel);
        }
            if (channel == recordingsEvents) setRecording(false);
            send_(channel, {});
            return;
        case StreamEvent::Kind::error: {
            const auto& error = *event.failure();
            // The router's unavailable error means the program is away, not that the stream
            // failed. The listen stays recorded, and the app gets the away report instead of the
            // error.
            if (error.code() == DesktopChannelRouter::unavailable().code()) return away(channel);
            // Losing the recordings client ends any capture, so recording is set off.
            if (channel == recordingsEvents &&
                error.code() == DesktopRelayClient::unavailable(channel).code())
                setRecording(false);
            send_(channel, envelope(DesktopChannelAnswer::failure(error)));
            return;
        }
    }
}

void DesktopRunnerBridge::away(const std::string& channel) {
    if (channel == recordingsEvents) setRecording(false);
    // The backend events stream gets a success state event; other channels get the client's
    // unavailable error without details.
    if (channel == backendEvents) return sendState(channel, "backend_unavailable");
    const auto& error = DesktopRelayClient::unavailable(channel);
    try {
        send_(channel,
              FlutterStandardCodec::encodeError(error.code(), error.message(), std::nullopt));
    } catch (const FlutterStandardCodec::Malformed&) {
        // An unencodable state is not sent.
    }
}

void DesktopRunnerBridge::sendState(const std::string& channel, std::string_view state) {
    if (auto bytes = stateEnvelope(state)) send_(channel, *bytes);
}

std::optional<bool> DesktopRunnerBridge::recordingState(const std::optional<Json>& value) {
    std::optional<Json> map;
    if (value && value->is_object()) {
        map = value;
    } else if (value && value->is_string()) {
        // A recordings event may arrive as JSON text; it is parsed with the depth limit, and
        // anything that is not an object gives no state.
        map = JsonReader::plain(value->get_ref<const std::string&>(), eventDepth);
    }
    if (!map || !map->is_object()) return std::nullopt;
    auto type = map->find("type");
    if (type == map->end() || !type->is_string()) return std::nullopt;
    const auto& name = type->get_ref<const std::string&>();
    // `captureStarted` turns recording on, and `captureStopped` or `captureFailure` turns it off.
    // Any other type leaves it as it was.
    if (name == "captureStarted") return true;
    if (name == "captureStopped" || name == "captureFailure") return false;
    return std::nullopt;
}

void DesktopRunnerBridge::setRecording(bool on) {
    {
        MutexLock guard(lock_);
        // Only a change is passed on; repeated start events make no further call.
        if (std::exchange(recording_, on) == on) return;
    }
    tellRecording(on);
}

void DesktopRunnerBridge::tellRecording(bool on) {
    auto client = connection_(backend);
    if (!client) return;
    // The call is not awaited: a failure is only logged.
    client->call(backend, "setRecordingActive", Json(on), [](DesktopChannelAnswer answer) {
        if (const auto& error = answer.error(); error)
            KavriLog::warning("host",
                              "the recording state did not reach the transport: " + error->code());
    });
}

void DesktopRunnerBridge::followBrowser(const std::shared_ptr<DesktopRelayClient>& client) {
    {
        MutexLock guard(lock_);
        // Compares control blocks rather than addresses, so a new client at a reused address still
        // counts as different and is followed.
        bool same =
            !browserFollowed_.owner_before(client) && !client.owner_before(browserFollowed_);
        if (same) return;
        browserFollowed_ = client;
    }
    std::weak_ptr<DesktopRunnerBridge> weak = weak_from_this();
    std::weak_ptr<DesktopRelayClient> weakClient = client;
    // The bridge and the client are both held weakly, so this listen keeps neither alive.
    client->listen(browser, std::nullopt, [weak, weakClient](StreamEvent event) {
        if (auto bridge = weak.lock()) bridge->browserEvent(weakClient, event);
    });
}

void DesktopRunnerBridge::browserEvent(const std::weak_ptr<DesktopRelayClient>& client,
                                       const StreamEvent& event) {
    if (event.kind() != StreamEvent::Kind::event || !event.value() || !event.value()->is_string())
        return;
    const auto& address = event.value()->get_ref<const std::string&>();
    // Only an address that `DesktopWebAddress` accepts as a secure page for the sign-in host is
    // opened; any other event is ignored.
    if (!DesktopWebAddress::isSecurePage(address, signInHost_)) return;
    // If the browser does not open, the client that announced the page is told, provided it still
    // exists.
    openBrowser_(address, [client](bool opened) {
        if (opened) return;
        KavriLog::warning("browser", "the browser did not open for the sign-in");
        if (auto live = client.lock())
            live->call(backend, "browserNotOpened", std::nullopt, [](DesktopChannelAnswer) {});
    });
}

void DesktopRunnerBridge::programCannotLoad() {
    bool listened = false;
    {
        MutexLock guard(lock_);
        // `damaged_` is only ever set, so every later listen on backend events also gets
        // `backend_damaged` (see `stream`).
        damaged_ = true;
        listened = listening_.contains(backendEvents);
    }
    if (listened) sendState(backendEvents, "backend_damaged");
}

void DesktopRunnerBridge::programStartedAgain(std::string_view program) {
    resume(DesktopProgramRestart::eventChannels(program),
           DesktopProgramRestart::standingCalls(program));
}

void DesktopRunnerBridge::resume(const std::set<std::string>& events,
                                 const std::set<std::string>& calls) {
    // The work is gathered under the lock and done after it, because `listenOrAwait`,
    // `tellRecording` and the backend call take the lock or call out.
    std::map<std::string, std::optional<Json>> again;
    bool startAgain = false;
    bool recording = false;
    {
        MutexLock guard(lock_);
        for (const auto& [channel, arguments] : listening_)
            if (events.contains(channel)) again.emplace(channel, arguments);
        // `startBackend` is repeated only when the last backend start or stop was a start and this
        // program owns the backend standing call.
        startAgain = backendStarted_ && calls.contains(backend);
        recording = recording_;
    }
    for (const auto& [channel, arguments] : again) listenOrAwait(channel, arguments);
    // An active recording is repeated, so the program that started again hears of it; an inactive
    // recording is not sent.
    if (recording) tellRecording(true);
    if (startAgain) startBackendAgain();
}

void DesktopRunnerBridge::startBackendAgain() {
    auto client = connection_(backend);
    if (!client) return;
    // Failures are only logged; nothing retries this call.
    client->call(backend, "startBackend", std::nullopt, [](DesktopChannelAnswer answer) {
        if (const auto& error = answer.error(); error)
            KavriLog::warning("host", "the backend did not start again: " + error->code());
    });
}

}  // namespace kavri
