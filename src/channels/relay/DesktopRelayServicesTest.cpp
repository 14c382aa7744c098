/*
 * Tests the relay services end to end over socket-connected host and client pairs. It checks which
 * peer may call or listen to which channel, how the relay recordings service maps channel answers
 * to bytes and refusal words, how the relay cloud service maps key answers, and how a channel
 * router serves a connection. RecordingsProgram wires a router over fake handlers and a
 * journalling operations handler to one peer's connection, and callOver turns a client call into a
 * blocking wait. Results crossing threads pass through promises or lock-guarded vectors, since
 * answers arrive on the relay's threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "channels/desktop/DesktopChannelRouter.hpp"
#include "channels/desktop/testing/FakeRouterServices.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopOperationHandling.hpp"
#include "channels/relay/DesktopRecordingsPeers.hpp"
#include "channels/relay/DesktopRelayCloudService.hpp"
#include "channels/relay/DesktopRelayRecordingsService.hpp"
#include "channels/relay/testing/SocketRelayPair.hpp"
#include "logging/testing/CapturedLog.hpp"

namespace kavri::desktoprelayservicestest {
namespace {

using Answer = DesktopChannelAnswer;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::seconds;
using testing::FakeRouterServices;
using testing::SocketRelayPair;

// Channel names as strings, so rows and traces can concatenate them. AdmissionCase holds
// references to these, so they must outlive every case.
const std::string recordings(DesktopChannel::recordings);
const std::string recordingsEvents(DesktopChannel::recordingsEvents);
const std::string operations(DesktopOperationChannel::calls);
const std::string progress(DesktopOperationChannel::progress);
const std::string backend(DesktopChannel::backend);
const std::string control(DesktopCloudChannel::control);

// Waits, bounded only to catch a hang, for a value set on another thread.
template <class T>
T awaited(std::future<T>& future) {
    // Thirty seconds only bounds a hang: a call that never answers throws instead of blocking
    // forever, and gtest reports the thrown exception as a failure of that test.
    if (future.wait_for(seconds(30)) != std::future_status::ready) {
        throw std::runtime_error("no answer in time");
    }
    return future.get();
}

Answer callOver(DesktopRelayClient& client, const std::string& channel, const std::string& method,
                const std::optional<Json>& arguments = std::nullopt) {
    // The promise is shared with the completion, so the completion does not depend on this frame
    // still existing when the answer arrives.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    client.call(channel, method, arguments,
                [promise](Answer answer) { promise->set_value(answer); });
    return awaited(future);
}

class JournalledOperations : public DesktopOperationHandling {
  public:
    // Records the call and replies at once with no bytes, no refusal and a text.
    void process(const Bytes&, Progress, Reply reply) override {
        add("process");
        reply(std::nullopt, std::nullopt, "not here");
    }
    // Each operation journals its name with the request id and reports success. With the prefix
    // added in the admission test, a row expects e.g. operations cancel r1.
    bool cancel(const std::string& id) override { return add("cancel " + id); }
    bool pause(const std::string& id) override { return add("pause " + id); }
    bool resume(const std::string& id) override { return add("resume " + id); }
    bool withdraw(const std::string& id) override { return add("withdraw " + id); }
    void removeInheritedOpenRouterKey(Completion completion) override {
        add("removeInheritedOpenRouterKey");
        completion(true);
    }
    void forgetPairedPhone(Completion completion) override {
        add("forgetPairedPhone");
        completion(true);
    }
    std::vector<std::string> calls() {
        // Returns a copy under the lock, because calls are journalled on the relay's threads while
        // the test reads.
        std::lock_guard guard(lock_);
        return calls_;
    }

  private:
    bool add(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
        return true;
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
};

// The recordings program serving one connection of peer: its router over fake recordings
// handlers, its operations handler, and the peer's client.
struct RecordingsProgram {
    // Members initialise in declaration order, so the pair exists before the constructor hands its
    // host to the router and to the peers.
    SocketRelayPair pair = SocketRelayPair::make();
    std::shared_ptr<FakeRouterServices> handlers = std::make_shared<FakeRouterServices>();
    std::shared_ptr<JournalledOperations> operations = std::make_shared<JournalledOperations>();
    std::shared_ptr<DesktopChannelRouter> router;

    explicit RecordingsProgram(const std::string& peer) {
        router = DesktopChannelRouter::make(handlers, pair.host);
        // Starting with the peer's name makes the host admit or refuse each call and listen by
        // DesktopRecordingsPeers' rules for that peer.
        DesktopRecordingsPeers::start(pair.host, router, operations, peer);
    }
    ~RecordingsProgram() { pair.client->close(); }
};

struct AdmissionCase {
    const char* peer;
    // A reference: rows must point at the channel strings above, which live for the whole test
    // run.
    const std::string& channel;
    const char* method;
    std::optional<Json> arguments;
    // The call that reached the handlers, or none when refused.
    std::optional<std::string> reached;
};

TEST(DesktopRecordingsPeersTest, AdmissionOverRelay) {
    const Json request = {{"requestId", "r1"}};
    // A reached string is the handler's method with its arguments as JSON text, and {} when none
    // were sent (see the row without arguments). The last rows show that admission compares peer
    // names case-sensitively and refuses an empty name.
    const std::vector<AdmissionCase> cases = {
        {"kavri", recordings, "deleteAllRecordings", Json::object(),
         "recordings.deleteAllRecordings {}"},
        {"kavri", recordings, "updateRecording", Json{{"id", "a"}},
         R"(recordings.updateRecording {"id":"a"})"},
        {"kavri", operations, "cancel", request, std::nullopt},
        {"kavri", backend, "startBackend", std::nullopt, std::nullopt},
        {"kavri-transport", recordings, "deleteAllRecordings", std::nullopt,
         "recordings.deleteAllRecordings {}"},
        {"kavri-transport", recordings, "openRouterKeyChanged", Json{{"removed", true}},
         R"(recordings.openRouterKeyChanged {"removed":true})"},
        {"kavri-transport", recordings, "updateRecording", Json::object(), std::nullopt},
        {"kavri-transport", operations, "cancel", request, "operations cancel r1"},
        {"kavri-transport", operations, "forgetPairedPhone", std::nullopt,
         "operations forgetPairedPhone"},
        {"kavri-inference", operations, "cancel", request, std::nullopt},
        {"kavri-inference", recordings, "deleteAllRecordings", std::nullopt, std::nullopt},
        {"kavri-cloud", recordings, "deleteAllRecordings", std::nullopt, std::nullopt},
        {"Kavri", recordings, "deleteAllRecordings", std::nullopt, std::nullopt},
        {"", recordings, "deleteAllRecordings", std::nullopt, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.peer) + " " + row.channel + " " + row.method);
        // The static admits check must agree with the live host: a row that reaches a handler is
        // admitted, and every other row is not.
        EXPECT_EQ(DesktopRecordingsPeers::admits(row.peer, row.channel, row.method),
                  row.reached.has_value());
        testing::CapturedLog log;
        RecordingsProgram program(row.peer);
        // Scripts the row's method to answer the text null, so any admitted recordings call gets a
        // result rather than not-implemented.
        program.handlers->recordings = {{row.method, {"null", std::nullopt}}};
        const Answer answer =
            callOver(*program.pair.client, row.channel, row.method, row.arguments);
        std::vector<std::string> reached = program.handlers->calls;
        // Operations calls get a prefix, so both journals can be compared with the row's single
        // expected string.
        for (const auto& call : program.operations->calls())
            reached.push_back("operations " + call);
        if (row.reached) {
            EXPECT_NE(answer, Answer::notImplemented());
            EXPECT_EQ(reached, std::vector<std::string>{*row.reached});
            EXPECT_TRUE(log.lines().empty());
        } else {
            // A refused call answers not-implemented, reaches no handler, and logs exactly one
            // line naming the peer, method and channel.
            EXPECT_EQ(answer, Answer::notImplemented());
            EXPECT_TRUE(reached.empty());
            EXPECT_EQ(log.lines(),
                      std::vector<std::string>{"host: " + std::string(row.peer) + " may not call " +
                                               row.method + " on " + row.channel});
        }
    }
}

TEST(DesktopRecordingsPeersTest, ListeningAdmission) {
    // The first peer may listen to recordings events but not progress, and the second peer the
    // reverse. The third peer is refused progress, and backend events are refused to the first
    // peer.
    const std::vector<std::tuple<const char*, std::string, bool>> cases = {
        {"kavri", recordingsEvents, true},
        {"kavri", progress, false},
        {"kavri-transport", progress, true},
        {"kavri-transport", recordingsEvents, false},
        {"kavri-inference", progress, false},
        {"kavri", std::string(DesktopChannel::backendEvents), false},
    };
    for (const auto& [peer, channel, admitted] : cases) {
        EXPECT_EQ(DesktopRecordingsPeers::admits(peer, channel), admitted) << peer << channel;
    }
}

// Every event of one listened channel, awaited by count. The listener keeps the events alive
// past the test, for a connection that ends after it.
class Heard {
  public:
    DesktopRelayClient::Listener listener() {
        return [state = state_](DesktopRelayClient::StreamEvent event) {
            // Notifying under the lock wakes awaitCount to recheck the count.
            std::lock_guard guard(state->lock);
            state->events.push_back(std::move(event));
            state->changed.notify_all();
        };
    }
    bool awaitCount(std::size_t count) {
        std::unique_lock guard(state_->lock);
        // Returns false when fewer than count events arrived within thirty seconds, and the tests
        // turn that into an assertion failure.
        return state_->changed.wait_for(guard, seconds(30),
                                        [&] { return state_->events.size() >= count; });
    }
    std::vector<DesktopRelayClient::StreamEvent> events() {
        std::lock_guard guard(state_->lock);
        return state_->events;
    }

  private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<DesktopRelayClient::StreamEvent> events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(DesktopRecordingsPeersTest, ARefusedListenGetsOneErrorAndNothingAfter) {
    testing::CapturedLog log;
    RecordingsProgram program("kavri");
    Heard refusedHeard;
    Heard acceptedHeard;
    // The first listen is to a channel this peer may not listen to, the second to one it may.
    program.pair.client->listen(progress, std::nullopt, refusedHeard.listener());
    program.pair.client->listen(recordingsEvents, std::nullopt, acceptedHeard.listener());
    // The refused listen yields its error event without any emit, so awaiting one event waits for
    // the refusal itself.
    ASSERT_TRUE(refusedHeard.awaitCount(1));
    // A call round trip orders the listens before the events below.
    callOver(*program.pair.client, recordings, "noop");
    // Emitted after the refusal, this event must not reach the refused listener: a refused listen
    // gets one error and nothing after.
    program.pair.host->emit(Json("late"), progress);
    // recordingsChanged on the router becomes one event on the recordings events channel, carrying
    // the changed ids.
    program.router->recordingsChanged(std::vector<std::string>{"a"});
    ASSERT_TRUE(acceptedHeard.awaitCount(1));
    // A second round trip gives a wrongly delivered late event time to arrive before the events
    // are checked.
    callOver(*program.pair.client, recordings, "noop");

    EXPECT_EQ(refusedHeard.events(),
              std::vector<DesktopRelayClient::StreamEvent>{
                  DesktopRelayClient::StreamEvent::error(DesktopRecordingsPeers::refused())});
    EXPECT_EQ(DesktopRecordingsPeers::refused(),
              DesktopChannelError("peer_refused",
                                  "This program does not serve that channel to its caller."));
    EXPECT_EQ(acceptedHeard.events(),
              std::vector<DesktopRelayClient::StreamEvent>{DesktopRelayClient::StreamEvent::event(
                  Json{{"type", "recordingsChanged"}, {"recordingIds", {"a"}}})});
    // Only the refused listen is logged, and only once.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"host: kavri may not listen to " + progress});
}

// A refusal travels from the recordings program's router through the relay recordings service
// to the app's router and arrives as the error the recordings program's router answered.
TEST(DesktopRelayRecordingsServiceTest, AnswersArriveAsTheRecordingsRouterGaveThem) {
    RecordingsProgram program("kavri");
    auto appServices = std::make_shared<FakeRouterServices>();
    auto client = program.pair.client;
    auto relayed = std::make_shared<DesktopRelayRecordingsService>([client] { return client; });
    // The app's router takes the relayed service, so its recordingsCall travels over the pair to
    // the recordings program's router.
    auto app = DesktopChannelRouter::make({appServices, appServices->broker, appServices, relayed},
                                          {}, {});
    // Refusal words known to either map, words neither knows, no reply at all, and JSON texts. For
    // each, the app's answer must equal the one the recordings program's router gives directly.
    const std::vector<FakeRouterServices::RecordingsReply> replies = {
        {std::nullopt, "refused"},
        {std::nullopt, "invalid"},
        {std::nullopt, "storage_low"},
        {std::nullopt, "outline_changed"},
        {std::nullopt, "openrouter_unavailable"},
        {std::nullopt, "output_formats_refused"},
        {std::nullopt, "import_not_audio"},
        {std::nullopt, "import_too_long"},
        {std::nullopt, "capture_active"},
        {std::nullopt, "import_failed"},
        {std::nullopt, "unknown"},
        {std::nullopt, "other"},
        {std::nullopt, std::nullopt},
        {R"({"a":[1,"b"]})", std::nullopt},
        {"null", std::nullopt},
        {"7", std::nullopt},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE((reply.bytes ? *reply.bytes : "-") + " / " +
                     (reply.refusal ? *reply.refusal : "-"));
        program.handlers->recordings = {{"listRecordings", reply}};
        std::optional<Answer> direct;
        // The direct call completes before returning, which the ASSERT relies on. The relayed call
        // is awaited because it answers on the relay's thread.
        program.router->recordingsCall("listRecordings", Json{{"n", 1}},
                                       [&](Answer answer) { direct = answer; });
        ASSERT_TRUE(direct);
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        app->recordingsCall("listRecordings", Json{{"n", 1}},
                            [promise](Answer answer) { promise->set_value(answer); });
        EXPECT_EQ(awaited(future), *direct);
    }
}

TEST(DesktopRelayRecordingsServiceTest, ErrorCodesBecomeRefusalWords) {
    auto pair = SocketRelayPair::make();
    std::mutex lock;
    Answer scripted = Answer::result();
    std::vector<std::optional<Json>> received;
    // The host answers every call with the current scripted answer, read under the lock because
    // this handler runs on the host's thread while the loop below changes it.
    pair.host->start([&](const std::string&, const std::string&, std::optional<Json> arguments,
                         DesktopRelayHost::Reply reply) {
        Answer answer = Answer::result();
        {
            std::lock_guard guard(lock);
            received.push_back(arguments);
            answer = scripted;
        }
        reply(answer);
    });
    auto client = pair.client;
    DesktopRelayRecordingsService service([client] { return client; });
    using Word = std::optional<std::string>;
    using Result = std::pair<std::optional<std::string>, Word>;
    auto callWith = [&](const std::string& arguments) {
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        service.call("m", Bytes(arguments.begin(), arguments.end()),
                     [promise](std::optional<Bytes> bytes, Word word) {
                         promise->set_value({bytes ? std::optional<std::string>(
                                                         std::string(bytes->begin(), bytes->end()))
                                                   : std::nullopt,
                                             word});
                     });
        return awaited(future);
    };
    // A listed router code becomes its word, and an import refusal code passes as itself. An
    // unavailable failure becomes neither, and not-implemented becomes unknown. A result becomes
    // its JSON text, while a binary result, which has no JSON text, becomes neither.
    const std::vector<std::pair<Answer, Result>> cases = {
        {Answer::failure(DesktopChannelRouter::recordingsRefused()), {std::nullopt, "refused"}},
        {Answer::failure(DesktopChannelRouter::recordingsInvalid()), {std::nullopt, "invalid"}},
        {Answer::failure(DesktopChannelRouter::storageLow()), {std::nullopt, "storage_low"}},
        {Answer::failure(DesktopChannelError("import_too_long")),
         {std::nullopt, "import_too_long"}},
        {Answer::failure(DesktopChannelRouter::recordingsUnavailable()),
         {std::nullopt, std::nullopt}},
        {Answer::notImplemented(), {std::nullopt, "unknown"}},
        {Answer::result(), {"null", std::nullopt}},
        {Answer::result(Json{{"b", 0.5}}), {R"({"b":0.5})", std::nullopt}},
        {Answer::result(Json::binary({1})), {std::nullopt, std::nullopt}},
    };
    for (const auto& [answer, expected] : cases) {
        {
            std::lock_guard guard(lock);
            scripted = answer;
        }
        // The argument text holds a marked field that the JSON reader reads as a binary value, as
        // the check after the loop shows.
        EXPECT_EQ(callWith(R"({"x":{"$bytes":"AQ=="}})"), expected);
    }
    EXPECT_EQ(received.front(), Json({{"x", Json::binary({1})}}));

    // Arguments that are not one object, and an unreachable program: no call.
    received.clear();
    // None of these reads as a single JSON object, so each replies neither bytes nor word and
    // nothing reaches the host.
    for (const std::string arguments : {"[1]", "1", "{", ""}) {
        EXPECT_EQ(callWith(arguments), (Result{std::nullopt, std::nullopt}));
    }
    DesktopRelayRecordingsService unreachable([] { return nullptr; });
    bool replied = false;
    // With a connect that gives no client, the reply comes synchronously, so replied can be
    // checked right after.
    unreachable.call("m", Bytes{'{', '}'},
                     [&](std::optional<Bytes> bytes, Word word) { replied = !bytes && !word; });
    EXPECT_TRUE(replied);
    // The ping is the one received entry expected after the clear; any call sent for the refused
    // arguments above would have made the count larger.
    callOver(*client, "ping", "ping");
    std::lock_guard guard(lock);
    EXPECT_EQ(received.size(), 1u);
    client->close();
}

TEST(DesktopRelayCloudServiceTest, KeyOperationsAndTheirMapping) {
    auto pair = SocketRelayPair::make();
    std::mutex lock;
    std::map<std::string, Answer> scripted;
    std::vector<std::string> received;
    // Unscripted methods answer not-implemented, and each received call is journalled as channel,
    // method and arguments, or a dash when there are none.
    pair.host->start([&](const std::string& channel, const std::string& method,
                         std::optional<Json> arguments, DesktopRelayHost::Reply reply) {
        Answer answer = Answer::notImplemented();
        {
            std::lock_guard guard(lock);
            received.push_back(channel + " " + method + " " +
                               (arguments ? arguments->dump() : "-"));
            if (auto found = scripted.find(method); found != scripted.end()) answer = found->second;
        }
        reply(answer);
    });
    auto client = pair.client;
    DesktopRelayCloudService cloud([client] { return client; });
    auto flagOf = [&](bool store) {
        auto promise = std::make_shared<std::promise<std::optional<bool>>>();
        auto future = promise->get_future();
        auto reply = [promise](std::optional<bool> flag) { promise->set_value(flag); };
        // True asks storeKey with a fixed key, false asks removeKey; both reply an optional flag.
        store ? cloud.storeKey("sk-1", reply) : cloud.removeKey(reply);
        return awaited(future);
    };
    auto stateOf = [&] {
        auto promise = std::make_shared<std::promise<std::optional<std::int64_t>>>();
        auto future = promise->get_future();
        cloud.keyState([promise](std::optional<std::int64_t> state) { promise->set_value(state); });
        return awaited(future);
    };
    auto script = [&](const std::string& method, Answer answer) {
        std::lock_guard guard(lock);
        scripted.insert_or_assign(method, std::move(answer));
    };

    // Only a boolean result gives a flag. A number, an empty result, a failure and not-implemented
    // all give none.
    const std::vector<std::pair<Answer, std::optional<bool>>> flags = {
        {Answer::result(Json(true)), true},
        {Answer::result(Json(false)), false},
        {Answer::result(Json(1)), std::nullopt},
        {Answer::result(), std::nullopt},
        {Answer::failure(DesktopChannelError(std::string(DesktopCloudChannel::noKey))),
         std::nullopt},
        {Answer::notImplemented(), std::nullopt},
    };
    for (const auto& [answer, flag] : flags) {
        script("storeKey", answer);
        script("removeKey", answer);
        EXPECT_EQ(flagOf(true), flag);
        EXPECT_EQ(flagOf(false), flag);
    }
    // keyState accepts an integral number, even when written as 1.0. Strings, fractions, booleans
    // and failures give none.
    const std::vector<std::pair<Answer, std::optional<std::int64_t>>> states = {
        {Answer::result(Json(1)), 1},
        {Answer::result(Json(1.0)), 1},
        {Answer::result(Json(0)), 0},
        {Answer::result(Json("stored")), std::nullopt},
        {Answer::result(Json("1")), std::nullopt},
        {Answer::result(Json(1.5)), std::nullopt},
        {Answer::result(Json(true)), std::nullopt},
        {Answer::failure(DesktopChannelRouter::cloudUnavailable()), std::nullopt},
    };
    for (const auto& [answer, state] : states) {
        script("keyState", answer);
        EXPECT_EQ(stateOf(), state);
    }
    {
        std::lock_guard guard(lock);
        // The first two entries come from the first flags row: storeKey sends its key inside an
        // object, and removeKey sends no arguments.
        EXPECT_EQ(received[0], control + R"( storeKey {"key":"sk-1"})");
        EXPECT_EQ(received[1], control + " removeKey -");
        EXPECT_EQ(received.back(), control + " keyState -");
    }
    // An unreachable cloud replies none at once, on this thread.
    DesktopRelayCloudService unreachable([] { return nullptr; });
    bool repliedNothing = false;
    unreachable.keyState([&](std::optional<std::int64_t> state) { repliedNothing = !state; });
    EXPECT_TRUE(repliedNothing);
    client->close();
}

TEST(DesktopCloudChannelTest, Peers) {
    // The control channel admits the first peer only, and the service channel admits two other
    // peers. Neither peer checked against the backend channel is admitted to it.
    const std::vector<std::tuple<const char*, std::string_view, bool>> cases = {
        {"kavri-transport", DesktopCloudChannel::control, true},
        {"kavri-recordings", DesktopCloudChannel::control, false},
        {"kavri", DesktopCloudChannel::control, false},
        {"kavri-recordings", DesktopCloudChannel::service, true},
        {"kavri-inference", DesktopCloudChannel::service, true},
        {"kavri-transport", DesktopCloudChannel::service, false},
        {"kavri-transport", DesktopChannel::backend, false},
    };
    for (const auto& [peer, channel, admitted] : cases) {
        EXPECT_EQ(DesktopCloudChannel::admits(peer, channel), admitted) << peer << " " << channel;
    }
    // peers lists exactly two names.
    EXPECT_EQ(DesktopCloudChannel::peers().size(), 2u);
}

TEST(DesktopRecordingsRouterTest, BackendSideCallsAreUnavailable) {
    auto handlers = std::make_shared<FakeRouterServices>();
    // A router with no host. Its backend-side calls answer unavailable or cloud-unavailable,
    // setRecordingActive answers true, and none of them reaches the handlers.
    auto router = DesktopChannelRouter::make(handlers, {});
    const std::vector<std::tuple<const char*, std::optional<Json>, Answer>> cases = {
        {"startBackend", std::nullopt, Answer::failure(DesktopChannelRouter::unavailable())},
        {"transcriptionBackends", std::nullopt,
         Answer::failure(DesktopChannelRouter::unavailable())},
        {"openRouterKeyState", std::nullopt,
         Answer::failure(DesktopChannelRouter::cloudUnavailable())},
        {"googleDriveAccount", Json{{"interactive", true}},
         Answer::failure(DesktopChannelRouter::unavailable())},
        {"setRecordingActive", Json(true), Answer::result(Json(true))},
    };
    for (const auto& [method, arguments, expected] : cases) {
        std::optional<Answer> answer;
        router->backend(method, arguments, [&](Answer given) { answer = given; });
        EXPECT_EQ(answer, expected) << method;
    }
    EXPECT_TRUE(handlers->calls.empty());
}

TEST(DesktopChannelRouterHostTest, ARouterServesOneConnection) {
    auto pair = SocketRelayPair::make();
    auto services = std::make_shared<FakeRouterServices>();
    // Scripts the backend method to succeed and the recordings list to an empty array. Operations
    // calls are not served by this router and answer not-implemented.
    services->answers = {{"transport.openPairingWindow", true}};
    services->recordings = {{"listRecordings", {"[]", std::nullopt}}};
    auto router =
        DesktopChannelRouter::make({services, services->broker, services, services}, pair.host, {});
    DesktopChannelRouter::start(pair.host, router);
    Heard heard;
    pair.client->listen(std::string(DesktopChannel::backendEvents), std::nullopt, heard.listener());
    EXPECT_EQ(callOver(*pair.client, backend, "openPairingWindow"), Answer::result());
    EXPECT_EQ(callOver(*pair.client, recordings, "listRecordings"), Answer::result(Json::array()));
    EXPECT_EQ(callOver(*pair.client, operations, "cancel"), Answer::notImplemented());
    ASSERT_TRUE(heard.awaitCount(1));
    // Arrives without any emit from the test, as a JSON string holding the state text rather than
    // as an object.
    EXPECT_EQ(heard.events().front(),
              DesktopRelayClient::StreamEvent::event(Json(R"({"state":"idle"})")));
    pair.client->close();
}

}  // namespace
}  // namespace kavri::desktoprelayservicestest
