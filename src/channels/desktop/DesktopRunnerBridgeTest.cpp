/*
 * Drives DesktopRunnerBridge through its public entry points with a fixture that supplies every
 * closure make takes. The connection closure hands out the client of whichever FakeProgram serves
 * a channel: the recordings program for the two recordings channels, the transport program for all
 * others, or null when that program has not been started. The local closure takes only the window
 * channel, while send and openBrowser record what they get in Arrivals. Scheduled work is queued
 * rather than run, so each test runs the listen tries itself and checks their waits. Tests start
 * or replace programs with start(), send calls with call() and wait for the reply, then check
 * replies, stream messages to the interface, and the calls and listens each program recorded as
 * "channel method arguments", with "-" for no arguments.
 */
#include "channels/desktop/DesktopRunnerBridge.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "channels/desktop/testing/FakeServiceProgram.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "logging/testing/CapturedLog.hpp"

namespace kavri::desktoprunnerbridgetest {
namespace {

using Bytes = DesktopRunnerBridge::Bytes;
using testing::Arrivals;
using testing::FakeProgram;

// The channel names as std::string, so they compare with the channel the bridge passes and
// concatenate into the recorded call and listen texts.
const std::string backend(DesktopChannel::backend);
const std::string backendEvents(DesktopChannel::backendEvents);
const std::string modelEvents(DesktopChannel::modelInstallEvents);
const std::string recordings(DesktopChannel::recordings);
const std::string recordingsEvents(DesktopChannel::recordingsEvents);
const std::string browser(DesktopChannel::browser);

// One message the bridge sent to the interface; the bytes are copied because the span need not
// outlive the send call.
struct Sent {
    std::string channel;
    Bytes bytes;
};

class DesktopRunnerBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bridge = DesktopRunnerBridge::make(
            [this](const std::string& channel) -> std::shared_ptr<DesktopRelayClient> {
                std::lock_guard guard(lock);
                auto& program = channel == recordings || channel == recordingsEvents
                                    ? recordingsProgram
                                    : transportProgram;
                return program ? program->client : nullptr;
            },
            [this](const std::string& channel, const std::string& method,
                   const std::optional<Json>&, DesktopRunnerBridge::AnswerReply reply) {
                // Only the window channel is taken here, answered with the method name as result,
                // so AnswersWithoutAProgram sees success("close") for "close" with no program
                // running.
                if (channel != std::string(DesktopChannel::window)) return false;
                reply(DesktopChannelAnswer::result(Json(method)));
                return true;
            },
            [this](const std::string& channel, std::span<const std::uint8_t> bytes) {
                sent.add({channel, Bytes(bytes.begin(), bytes.end())});
            },
            [this](const std::string& address, std::function<void(bool)> done) {
                opened.add(address);
                // The completion runs at once with browserOpens, so setting it to false makes
                // every open fail as seen by the bridge.
                done(browserOpens);
            },
            [this](double seconds, std::function<void()> work) {
                std::lock_guard guard(lock);
                // Nothing runs here; a test takes the work with scheduledAfter or pops it
                // directly, so the timing of tries is fully under its control.
                scheduled.push_back({seconds, std::move(work)});
            });
    }

    // Takes the work scheduled first, checking its wait.
    std::function<void()> scheduledAfter(double seconds) {
        std::lock_guard guard(lock);
        // An empty queue is a test failure; a no-op is returned so the caller's immediate
        // invocation still works.
        if (scheduled.empty()) {
            ADD_FAILURE() << "nothing scheduled";
            return [] {};
        }
        // The expected waits are small whole numbers, which doubles hold exactly, so an exact
        // comparison is meant.
        EXPECT_EQ(scheduled.front().first, seconds);
        auto work = std::move(scheduled.front().second);
        scheduled.erase(scheduled.begin());
        return work;
    }
    std::size_t scheduledCount() {
        std::lock_guard guard(lock);
        return scheduled.size();
    }

    // The programs end, and with them every relay thread that could reach the bridge, this
    // fixture or its log, before anything here is destroyed.
    ~DesktopRunnerBridgeTest() override {
        // The programs are moved out under the lock and destroyed only after it is released at the
        // end of this body, so their threads end without this lock held, while the connection and
        // schedule closures take the same lock.
        std::unique_ptr<FakeProgram> transport;
        std::unique_ptr<FakeProgram> recordingsOne;
        {
            std::lock_guard guard(lock);
            transport = std::move(transportProgram);
            recordingsOne = std::move(recordingsProgram);
        }
    }

    // true selects the transport program, false the recordings program.
    std::unique_ptr<FakeProgram>& program(bool transport) {
        return transport ? transportProgram : recordingsProgram;
    }
    // A second start on the same side replaces the running program, which is how the tests model a
    // restart before calling programStartedAgain.
    void start(bool transport) {
        auto fresh = std::make_unique<FakeProgram>();
        std::lock_guard guard(lock);
        program(transport) = std::move(fresh);
    }

    // Sends a method call and answers the reply once it has come.
    Bytes call(const std::string& channel, const std::string& method,
               const std::optional<Json>& arguments = std::nullopt) {
        return message(channel, FlutterStandardCodec::encodeMethodCall(method, arguments));
    }
    Bytes message(const std::string& channel, const Bytes& bytes) {
        // Shared, so the reply closure stays valid if the bridge calls it after message returns,
        // from another thread.
        auto replies = std::make_shared<Arrivals<Bytes>>();
        bridge->message(channel, bytes, [replies](std::span<const std::uint8_t> reply) {
            replies->add(Bytes(reply.begin(), reply.end()));
        });
        // Waits for exactly one reply; a second reply would not be seen here.
        return replies->await(1).front();
    }

    // The backend events stream carries JSON text inside a success envelope: state("idle") encodes
    // the string {"state":"idle"}, not a map.
    static Bytes state(const std::string& name) {
        return FlutterStandardCodec::encodeSuccess(Json("{\"state\":\"" + name + "\"}"));
    }
    static Bytes errorOf(const std::string& code, const std::string& message) {
        return FlutterStandardCodec::encodeError(code, message, std::nullopt);
    }
    static Bytes success(const Json& value) { return FlutterStandardCodec::encodeSuccess(value); }

    // total counts messages on every channel, not just this one: sentOn(modelEvents, 5) waits
    // until five messages have been sent in all, then keeps those on modelEvents.
    std::vector<Sent> sentOn(const std::string& channel, std::size_t total) {
        std::vector<Sent> found;
        for (auto& item : sent.await(total))
            if (item.channel == channel) found.push_back(item);
        return found;
    }

    testing::CapturedLog log;
    std::mutex lock;
    std::unique_ptr<FakeProgram> transportProgram;
    std::unique_ptr<FakeProgram> recordingsProgram;
    bool browserOpens = true;
    Arrivals<Sent> sent;
    Arrivals<std::string> opened;
    // Each entry holds the wait in seconds and the work, in the order scheduled.
    std::vector<std::pair<double, std::function<void()>>> scheduled;
    std::shared_ptr<DesktopRunnerBridge> bridge;
};

// The two bytes are not a decodable method call: the reply is empty, the drop is logged once, and
// a well-formed call on the same channel still reaches the program, which answers true.
TEST_F(DesktopRunnerBridgeTest, UndecodableMessageGetsAnEmptyReplyAndForwardsNothing) {
    start(true);
    EXPECT_EQ(message(backend, {0x07, 0x01}), Bytes());
    EXPECT_EQ(log.count("host: an unreadable channel message dropped"), 1u);
    EXPECT_EQ(call(backend, "status", Json::object({{"a", 1}})), success(Json(true)));
    EXPECT_EQ(transportProgram->calls.await(1),
              std::vector<std::string>{backend + " status {\"a\":1}"});
}

// No program is started, so every channel is unreachable. Each row gives a call, its expected
// reply and the messages expected on that channel's stream.
TEST_F(DesktopRunnerBridgeTest, AnswersWithoutAProgram) {
    struct Row {
        std::string channel;
        std::string method;
        Bytes reply;
        std::vector<Bytes> sent;
    };
    // Listens and cancels on event channels are answered null by the bridge itself, whether or not
    // any program serves them.
    const auto nullReply = success(Json(nullptr));
    const std::vector<Row> rows = {
        {backendEvents, "listen", nullReply, {state("backend_unavailable")}},
        {modelEvents,
         "listen",
         nullReply,
         {errorOf("companion_backend_unavailable",
                  "The signed companion transport is unavailable.")}},
        {recordingsEvents,
         "listen",
         nullReply,
         {errorOf("recordings_unavailable", "The recordings service did not answer.")}},
        {modelEvents, "pause", Bytes(), {}},
        {modelEvents, "cancel", nullReply, {}},
        {recordings,
         "list",
         errorOf("recordings_unavailable", "The recordings service did not answer."),
         {}},
        {backend,
         "status",
         errorOf("companion_backend_unavailable", "The signed companion transport is unavailable."),
         {}},
        {std::string(DesktopChannel::window), "close", success(Json("close")), {}},
    };
    // Running count of all messages sent so far, since sentOn waits by the overall count.
    std::size_t total = 0;
    for (const auto& row : rows) {
        EXPECT_EQ(call(row.channel, row.method), row.reply) << row.channel << " " << row.method;
        total += row.sent.size();
        std::vector<Bytes> got;
        for (auto& item : sentOn(row.channel, total)) got.push_back(item.bytes);
        // Each listen tells its unavailability in its channel's own form: a state for backend
        // events, an error for the other two. The other rows expect no message, which the final
        // count confirms.
        if (row.method == "listen") {
            EXPECT_EQ(got, row.sent) << row.channel;
        }
        sent.await(total);
    }
    // Exactly the three notices of the listens were sent; no other row produced a message.
    EXPECT_EQ(sent.now().size(), total);
}

TEST_F(DesktopRunnerBridgeTest, AListenHoldsUntilItsProgramCanBeReached) {
    EXPECT_EQ(call(backendEvents, "listen"), success(Json(nullptr)));
    // The first listen is answered and its stream told at once; one try is queued after 1 s.
    EXPECT_EQ(sentOn(backendEvents, 1).back().bytes, state("backend_unavailable"));
    // A second listen while the first one's program is tried again adds no tries of its own.
    call(backendEvents, "listen");
    // The second listen still sends its own notice, the second message, but queues no try.
    sent.await(2);
    EXPECT_EQ(scheduledCount(), 1u);
    scheduledAfter(1)();  // nothing serves yet
    start(true);
    // The second try waits 2 s, finds the program and makes the listen, recorded with "-" since it
    // had no arguments.
    scheduledAfter(2)();
    EXPECT_EQ(transportProgram->listens.await(1), std::vector<std::string>{backendEvents + " -"});
    transportProgram->host->emit(Json(R"({"state":"idle"})"), backendEvents);
    // The emitted event is the third message overall, passed on unchanged as a state.
    EXPECT_EQ(sentOn(backendEvents, 3).back().bytes, state("idle"));
    EXPECT_EQ(scheduledCount(), 0u);
    EXPECT_EQ(sent.now().size(), 3u);  // the program was not reported unreachable again
}

TEST_F(DesktopRunnerBridgeTest, ACancelledListenIsNotTriedAgain) {
    call(recordingsEvents, "listen");
    call(recordingsEvents, "cancel");
    start(false);
    // The try queued by the listen still runs after the cancel, but it neither listens nor queues
    // another try.
    scheduledAfter(1)();
    EXPECT_EQ(scheduledCount(), 0u);
    call(recordings, "marker");  // after any listen on the same connection
    recordingsProgram->calls.await(1);
    EXPECT_TRUE(recordingsProgram->listens.now().empty());
}

TEST_F(DesktopRunnerBridgeTest, AListenWhoseProgramStaysAwayIsGivenUpAfterTheLastTry) {
    call(modelEvents, "listen");
    std::vector<double> waits;
    // Runs each queued try in turn, recording its wait, until one queues no follow-up.
    while (scheduledCount() > 0) {
        std::pair<double, std::function<void()>> next;
        {
            std::lock_guard guard(lock);
            next = std::move(scheduled.front());
            scheduled.erase(scheduled.begin());
        }
        waits.push_back(next.first);
        next.second();
    }
    // The waits double from 1 s and stop growing at 30 s, ten tries in all, matching the ten named
    // in the log line.
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30, 30, 30}));
    EXPECT_EQ(log.count("host: the listen on " + modelEvents +
                        " was given up: its program was not reached in 10 tries"),
              1u);
    // Told once, when it was answered.
    EXPECT_EQ(sent.now().size(), 1u);
}

TEST_F(DesktopRunnerBridgeTest, AListenIsAnsweredAndItsProgramsRefusalComesOnTheStream) {
    start(true);
    start(false);
    const DesktopChannelError refusal("companion_invalid_request",
                                      "Backend events do not accept arguments.");
    // Refuses only backend events listens that carry arguments; every other listen is accepted.
    transportProgram->state->refuseListen =
        [refusal](const std::string& channel,
                  const std::optional<Json>& arguments) -> std::optional<DesktopChannelError> {
        if (channel == backendEvents && arguments) return refusal;
        return std::nullopt;
    };
    const auto refused = errorOf(refusal.code(), *refusal.message());
    const Json idle(R"({"state":"idle"})");

    // A refused listen is answered as any listen; its refusal comes on the stream, and no event
    // after it. A call on that connection comes back once the program handled what came before
    // it: the listen, and then the event.
    EXPECT_EQ(call(backendEvents, "listen", Json(1)), success(Json(nullptr)));
    // The refusal reaches the stream as an error envelope with the refusal's code and message, the
    // first message sent.
    EXPECT_EQ(sentOn(backendEvents, 1).back().bytes, refused);
    // These calls act as fences: their reply means the transport program has handled everything
    // sent before them on that connection, so the count of 1 proves the event after the refused
    // listen was not delivered.
    call(backend, "backendAtRest");
    transportProgram->host->emit(idle, backendEvents);
    call(backend, "backendAtRest");
    EXPECT_EQ(sent.now().size(), 1u);

    // A listen refused after an accepted one leaves that one as it was.
    EXPECT_EQ(call(backendEvents, "listen", Json(nullptr)), success(Json(nullptr)));
    EXPECT_EQ(call(backendEvents, "listen", Json::object()), success(Json(nullptr)));
    EXPECT_EQ(sentOn(backendEvents, 2).back().bytes, refused);
    // The other event channels take any arguments and pass them on.
    EXPECT_EQ(call(modelEvents, "listen", Json::object({{"x", 1}})), success(Json(nullptr)));
    EXPECT_EQ(call(recordingsEvents, "listen", Json("a")), success(Json(nullptr)));
    // Every listen reaches its program, refused or not, and in order.
    EXPECT_EQ(transportProgram->listens.await(4),
              (std::vector<std::string>{backendEvents + " 1", backendEvents + " -",
                                        backendEvents + " {}", modelEvents + " {\"x\":1}"}));
    EXPECT_EQ(recordingsProgram->listens.await(1),
              std::vector<std::string>{recordingsEvents + " \"a\""});

    // Every accepted listen delivers its events.
    const Json progress = Json::object({{"phase", "waiting"}});
    transportProgram->host->emit(idle, backendEvents);
    transportProgram->host->emit(progress, modelEvents);
    recordingsProgram->host->emit(Json::object({{"type", "recordingsChanged"}}), recordingsEvents);
    // Five messages in all: the two refusals and one event on each listened channel.
    EXPECT_EQ(sentOn(backendEvents, 5).back().bytes, state("idle"));
    EXPECT_EQ(sentOn(modelEvents, 5).back().bytes, success(progress));
    EXPECT_EQ(sentOn(recordingsEvents, 5).back().bytes,
              success(Json::object({{"type", "recordingsChanged"}})));

    // A cancel does not look at its arguments: each ends its listen.
    for (const auto& [channel, arguments] :
         {std::pair(modelEvents, Json("x")), std::pair(recordingsEvents, Json(5)),
          std::pair(backendEvents, Json::object())})
        EXPECT_EQ(call(channel, "cancel", arguments), success(Json(nullptr))) << channel;
    transportProgram->host->emit(progress, modelEvents);
    transportProgram->host->emit(idle, backendEvents);
    recordingsProgram->host->emit(Json::object({{"type", "recordingsChanged"}}), recordingsEvents);
    // A call after the events on each connection comes back after them.
    call(backend, "backendAtRest");
    call(recordings, "listRecordings");
    EXPECT_EQ(sent.now().size(), 5u);
}

TEST_F(DesktopRunnerBridgeTest, NamesWithAControlCharacterAreAnsweredAsUnknown) {
    start(true);
    start(false);
    const std::string window(DesktopChannel::window);
    struct Row {
        std::string channel;
        std::string method;
    };
    // Each row has a control character in the method or the channel name; each is answered with an
    // empty reply, the not-implemented envelope.
    const std::vector<Row> rows = {
        {window, "close\x01"},
        {window, std::string("quit\0x", 6)},
        {backend, "startBackend\n"},
        {backend, "status\xc2\x85"},  // U+0085, a C1 control
        {recordings, "list\x7f"},
        {backendEvents, "listen\t"},
        {recordingsEvents, "listen\x1b"},
        {window + "\x01", "close"},
        {std::string(DesktopChannel::backend) + std::string("\0x", 2), "status"},
    };
    for (const auto& row : rows) EXPECT_EQ(call(row.channel, row.method), Bytes()) << row.method;
    // A name that only looks alike passes: "é" and U+00A0 are no control characters.
    EXPECT_EQ(call(backend, "stat\xc3\xa9\xc2\xa0"), success(Json(true)));
    // The look-alike name is forwarded unchanged to the transport program.
    EXPECT_EQ(transportProgram->calls.await(1),
              std::vector<std::string>{backend + " stat\xc3\xa9\xc2\xa0 -"});
    // None of the rejected names reached a program or produced a stream message.
    EXPECT_TRUE(transportProgram->listens.now().empty());
    EXPECT_TRUE(recordingsProgram->calls.now().empty());
    EXPECT_TRUE(sent.now().empty());
}

TEST_F(DesktopRunnerBridgeTest, DamageReachesTheBackendEventsNowAndAtEveryListen) {
    // Unreachable at first, so the listen sends backend_unavailable; programCannotLoad then adds
    // backend_damaged because the channel is listened to.
    EXPECT_EQ(call(backendEvents, "listen"), success(Json(nullptr)));
    bridge->programCannotLoad();
    // A later listen repeats both messages in the same order, making four.
    EXPECT_EQ(call(backendEvents, "listen"), success(Json(nullptr)));
    std::vector<Bytes> got;
    for (auto& item : sentOn(backendEvents, 4)) got.push_back(item.bytes);
    EXPECT_EQ(got, (std::vector<Bytes>{state("backend_unavailable"), state("backend_damaged"),
                                       state("backend_unavailable"), state("backend_damaged")}));
}

TEST_F(DesktopRunnerBridgeTest, RecordingEventsKeepTheTransportToldOnce) {
    start(true);
    start(false);
    EXPECT_EQ(call(recordingsEvents, "listen", Json::object({{"x", 1}})), success(Json(nullptr)));
    recordingsProgram->listens.await(1);
    EXPECT_EQ(recordingsProgram->listens.now().front(), recordingsEvents + " {\"x\":1}");
    // Two starts, an unrelated type, a non-map and a failure; JSON text of a map counts like the
    // map itself.
    const std::vector<Json> events = {Json::object({{"type", "captureStarted"}}),
                                      Json("{\"type\":\"captureStarted\",\"id\":\"r\"}"),
                                      Json::object({{"type", "somethingElse"}}), Json(7),
                                      Json::object({{"type", "captureFailure"}})};
    for (const auto& event : events) recordingsProgram->host->emit(event, recordingsEvents);
    recordingsProgram->host->end(recordingsEvents);
    // Every event passes to the interface unchanged, and the stream's end arrives as an empty
    // message.
    auto got = sentOn(recordingsEvents, events.size() + 1);
    ASSERT_EQ(got.size(), events.size() + 1);
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(got[i].bytes, success(events[i]));
    EXPECT_EQ(got.back().bytes, Bytes());
    // Only changes reach the transport: true at the first start, false at the failure; the second
    // start, the unrelated type and 7 tell nothing.
    EXPECT_EQ(transportProgram->calls.await(2),
              (std::vector<std::string>{backend + " setRecordingActive true",
                                        backend + " setRecordingActive false"}));
}

TEST_F(DesktopRunnerBridgeTest, EndedConnectionsTellTheListeningInterface) {
    start(true);
    start(false);
    for (const auto& channel : {backendEvents, modelEvents}) call(channel, "listen");
    call(recordingsEvents, "listen");
    transportProgram->listens.await(2);
    recordingsProgram->listens.await(1);
    recordingsProgram->host->emit(Json::object({{"type", "captureStarted"}}), recordingsEvents);
    // The captureStarted event has told the transport that a recording runs.
    transportProgram->calls.await(1);

    // Ending the recordings program makes the bridge tell the transport that no recording runs.
    recordingsProgram->end();
    transportProgram->calls.await(2);
    EXPECT_EQ(transportProgram->calls.now().back(), backend + " setRecordingActive false");
    transportProgram->end();
    // Four messages: the forwarded captureStarted event and one unavailable notice on each
    // listened channel.
    EXPECT_EQ(sentOn(backendEvents, 4).back().bytes, state("backend_unavailable"));
    EXPECT_EQ(
        sentOn(modelEvents, 4).back().bytes,
        errorOf("companion_backend_unavailable", "The signed companion transport is unavailable."));
    EXPECT_EQ(sentOn(recordingsEvents, 4).back().bytes,
              errorOf("recordings_unavailable", "The recordings service did not answer."));
}

TEST_F(DesktopRunnerBridgeTest, OnlySecureSignInPagesOpen) {
    start(true);
    // Every open attempt now reports failure.
    browserOpens = false;
    call(backend, "googleDriveAccount");
    call(backend, "googleDriveAccount");
    transportProgram->calls.await(2);
    // Two calls on the backend channel lead to a single listen on the browser channel.
    EXPECT_EQ(transportProgram->listens.now(), std::vector<std::string>{browser + " -"});
    // Only the last page is https on the sign-in host: the first is plain http, the second names
    // another host, the third has its host after the '@', and the fourth is a map, not text.
    const std::vector<Json> pages = {Json("http://accounts.google.com/o"),
                                     Json("https://evil.example/o"),
                                     Json("https://accounts.google.com@evil.example/"),
                                     Json::object({{"url", "https://accounts.google.com/"}}),
                                     Json("https://accounts.google.com/o/oauth2")};
    for (const auto& page : pages) transportProgram->host->emit(page, browser);
    EXPECT_EQ(opened.await(1), std::vector<std::string>{"https://accounts.google.com/o/oauth2"});
    // The failed open is reported to the transport as browserNotOpened with no arguments and is
    // logged.
    EXPECT_EQ(transportProgram->calls.await(3).back(), backend + " browserNotOpened -");
    EXPECT_EQ(log.count("browser: the browser did not open for the sign-in"), 1u);
    EXPECT_EQ(opened.now().size(), 1u);
}

TEST_F(DesktopRunnerBridgeTest, RestartsBringBackListensAndStandingCalls) {
    start(true);
    start(false);
    call(backendEvents, "listen");
    call(modelEvents, "listen", Json("a"));
    call(recordingsEvents, "listen");
    EXPECT_EQ(call(backend, "startBackend"), success(Json(true)));
    recordingsProgram->listens.await(1);
    recordingsProgram->host->emit(Json::object({{"type", "captureStarted"}}), recordingsEvents);
    transportProgram->calls.await(2);

    // The transport program is replaced and then reported as started again.
    start(true);
    bridge->programStartedAgain("kavri-transport");
    // Both transport-served listens come back with their first arguments; the recordings listen,
    // served by the other program, does not.
    auto listens = transportProgram->listens.await(2);
    EXPECT_EQ(std::set<std::string>(listens.begin(), listens.end()),
              (std::set<std::string>{backendEvents + " -", modelEvents + " \"a\""}));
    // The standing calls repeat: the recording state and startBackend, which the interface had
    // called.
    auto calls = transportProgram->calls.await(2);
    EXPECT_EQ(
        std::set<std::string>(calls.begin(), calls.end()),
        (std::set<std::string>{backend + " setRecordingActive true", backend + " startBackend -"}));

    start(true);
    // For this program only the recording state is told again and nothing is listened to.
    bridge->programStartedAgain("kavri-inference");
    EXPECT_EQ(transportProgram->calls.await(1),
              std::vector<std::string>{backend + " setRecordingActive true"});
    EXPECT_TRUE(transportProgram->listens.now().empty());
}

TEST_F(DesktopRunnerBridgeTest, EnvelopeOfEveryAnswer) {
    // notImplemented becomes an empty message; a failure keeps its code, its missing message and
    // its details.
    EXPECT_EQ(DesktopRunnerBridge::envelope(DesktopChannelAnswer::notImplemented()), Bytes());
    EXPECT_EQ(DesktopRunnerBridge::envelope(DesktopChannelAnswer::failure(
                  DesktopChannelError("c", std::nullopt, Json::array({1})))),
              FlutterStandardCodec::encodeError("c", std::nullopt, Json::array({1})));
    // A result the codec cannot encode becomes the relay_invalid error and is logged once.
    EXPECT_EQ(DesktopRunnerBridge::envelope(DesktopChannelAnswer::result(Json("\xff"))),
              FlutterStandardCodec::encodeError("relay_invalid", std::nullopt, std::nullopt));
    EXPECT_EQ(log.count("host: an answer the codec cannot hold"), 1u);
}

}  // namespace
}  // namespace kavri::desktoprunnerbridgetest
