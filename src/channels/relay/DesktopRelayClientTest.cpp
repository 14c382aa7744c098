/*
 * Drives a DesktopRelayClient through a ScriptedRelayStream. Each test gets a fresh stream and a
 * started client whose end appends "end" to log. The call and listen helpers record answers,
 * events and listener channel names in the order they arrive. sent() reads the stream's messages
 * only after the client's writer has written them. Messages are fed in whole with deliverMessage,
 * as raw bytes with deliver, and the peer's end comes with end().
 */
#include "channels/relay/DesktopRelayClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopRelayFrames.hpp"
#include "channels/relay/testing/ScriptedRelayStream.hpp"
#include "logging/testing/CapturedLog.hpp"

namespace kavri::desktoprelayclienttest {
namespace {

using StreamEvent = DesktopRelayClient::StreamEvent;

// The two channels whose end errors differ, kept as strings because call and listen take
// std::string.
const std::string backend(DesktopChannel::backend);
const std::string recordings(DesktopChannel::recordings);

// What a call or listener on any channel but the two recordings channels hears when the peer
// cannot be reached.
DesktopChannelError unavailableBackend() {
    return DesktopChannelError("companion_backend_unavailable",
                               "The signed companion transport is unavailable.");
}
// The recordings channels' own error for an unreachable peer, which the end test expects in place
// of the backend one.
DesktopChannelError unavailableRecordings() {
    return DesktopChannelError("recordings_unavailable", "The recordings service did not answer.");
}

class DesktopRelayClientTest : public ::testing::Test {
  protected:
    // Ending the stream makes the client tell its pending replies and listeners, which capture
    // this fixture, before the fixture's vectors are destroyed.
    void TearDown() override { stream->end(); }

    void SetUp() override {
        client = DesktopRelayClient::make(stream);
        // The end callback writes into the same log as the listeners, so tests can check that
        // "end" comes after every listener has been told.
        client->start([this] { log.push_back("end"); });
    }

    // Calls channel and records its answers.
    void call(const std::string& channel) {
        client->call(channel, "method", std::nullopt,
                     [this](DesktopChannelAnswer answer) { answers.push_back(answer); });
    }
    void listen(const std::string& channel) {
        // The argument 1.5 is not whole, so it travels as {"$double":1.5}, as the listen test
        // checks.
        client->listen(channel, Json::object({{"x", 1.5}}), [this, channel](StreamEvent event) {
            events.push_back(event);
            log.push_back(channel);
        });
    }

    // Every message the client has sent, once its writer has written them.
    std::vector<Json> sent() {
        // The client's frames go out on its writer thread, so reading the stream before this wait
        // could miss frames still queued.
        EXPECT_TRUE(client->waitUntilWritten(std::chrono::seconds(30)));
        return stream->sent();
    }

    testing::CapturedLog capturedLog;
    std::shared_ptr<testing::ScriptedRelayStream> stream =
        std::make_shared<testing::ScriptedRelayStream>();
    std::shared_ptr<DesktopRelayClient> client;
    std::vector<DesktopChannelAnswer> answers;
    std::vector<StreamEvent> events;
    std::vector<std::string> log;
};

// Ids start at 1 and grow by one per call; doubles and bytes in the arguments travel in the relay
// value encoding, and absent arguments travel as null.
TEST_F(DesktopRelayClientTest, CallsTakeGrowingIdsAndTravelEncoded) {
    client->call("c", "m", Json::object({{"n", 2.5}, {"b", Json::binary({1})}}), [](auto) {});
    client->call("c", "m", std::nullopt, [](auto) {});
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(
        messages[0].dump(),
        R"({"id":1,"channel":"c","method":"m","arguments":{"n":{"$double":2.5},"b":{"$bytes":"AQ=="}}})");
    EXPECT_EQ(messages[1].dump(), R"({"id":2,"channel":"c","method":"m","arguments":null})");
}

// Each row uses its own client, so its single call takes id 1 and the row's answer always matches
// it.
TEST_F(DesktopRelayClientTest, AnswerRows) {
    struct Row {
        const char* message;
        DesktopChannelAnswer answer;
    };
    // The rows show the rules: a missing result counts as an empty result; notImplemented true
    // outranks an error; an id of 1.0 matches 1; a non-text code becomes relay_invalid; an error
    // that is no object is ignored; and a non-text message or null details are dropped.
    const Row rows[] = {
        {R"({"id":1,"result":null})", DesktopChannelAnswer::result()},
        {R"({"id":1})", DesktopChannelAnswer::result()},
        {R"({"id":1,"result":{"$double":"-Infinity"}})",
         DesktopChannelAnswer::result(-std::numeric_limits<double>::infinity())},
        {R"({"id":1,"notImplemented":false,"result":5})", DesktopChannelAnswer::result(5)},
        {R"({"id":1,"notImplemented":true,"error":{"code":"x"}})",
         DesktopChannelAnswer::notImplemented()},
        {R"({"id":1.0,"error":{"code":"busy","message":"Busy.","details":{"$bytes":"AA=="}}})",
         DesktopChannelAnswer::failure(DesktopChannelError("busy", "Busy.", Json::binary({0})))},
        {R"({"id":1,"error":{"message":"No code.","code":7}})",
         DesktopChannelAnswer::failure(DesktopChannelError("relay_invalid", "No code."))},
        {R"({"id":1,"error":"text"})", DesktopChannelAnswer::result()},
        {R"({"id":1,"error":{"code":"c","message":3,"details":null}})",
         DesktopChannelAnswer::failure(DesktopChannelError("c"))},
    };
    for (const auto& row : rows) {
        auto scripted = std::make_shared<testing::ScriptedRelayStream>();
        auto fresh = DesktopRelayClient::make(scripted);
        fresh->start();
        std::vector<DesktopChannelAnswer> got;
        fresh->call("c", "m", std::nullopt, [&](DesktopChannelAnswer a) { got.push_back(a); });
        // The first delivery removes the pending call, so the second finds no id and produces no
        // answer.
        scripted->deliverMessage(Json::parse(row.message));
        scripted->deliverMessage(Json::parse(row.message));  // a second answer is dropped
        ASSERT_EQ(got.size(), 1u) << row.message;
        EXPECT_EQ(got[0], row.answer) << row.message;
        // The row's stream is ended here, before got leaves scope at the end of the iteration.
        scripted->end();
    }
}

// The rows run in order against one listener on "c", so the last two rows check that an end both
// reaches it and removes it.
TEST_F(DesktopRelayClientTest, EventRows) {
    listen("c");
    struct Row {
        const char* message;
        std::optional<StreamEvent> event;  // none: dropped
    };
    // A text id is no answer id, so its row is read as an event; an error without a code becomes
    // relay_invalid; a frame with no event, error or end is dropped, as is one for an unheard
    // channel.
    const Row rows[] = {
        {R"({"channel":"c","event":null})", StreamEvent::event(std::nullopt)},
        {R"({"channel":"c","end":false,"event":1})", StreamEvent::event(Json(1))},
        {R"({"channel":"c","event":{"$bytes":"AQI="}})", StreamEvent::event(Json::binary({1, 2}))},
        {R"({"channel":"c","error":{"message":"m"}})",
         StreamEvent::error(DesktopChannelError("relay_invalid", "m"))},
        {R"({"channel":"c","error":"text"})", std::nullopt},
        {R"({"channel":"c"})", std::nullopt},
        {R"({"channel":"other","event":1})", std::nullopt},
        {R"({"channel":5,"event":1})", std::nullopt},
        {R"({"id":99,"result":1})", std::nullopt},
        {R"({"id":"1","channel":"c","event":2})", StreamEvent::event(Json(2))},
        {R"({})", std::nullopt},
        {R"({"channel":"c","end":true})", StreamEvent::end()},
        {R"({"channel":"c","event":3})", std::nullopt},  // the listener has gone
    };
    for (const auto& row : rows) {
        const std::size_t before = events.size();
        stream->deliverMessage(Json::parse(row.message));
        if (!row.event) {
            EXPECT_EQ(events.size(), before) << row.message;
            continue;
        }
        ASSERT_EQ(events.size(), before + 1) << row.message;
        EXPECT_EQ(events.back(), *row.event) << row.message;
    }
    // None of the dropped rows is worth a log line.
    EXPECT_TRUE(capturedLog.lines().empty());
}

TEST_F(DesktopRelayClientTest, ListenSendsEachTimeAndKeepsTheLastListener) {
    listen("c");
    std::vector<StreamEvent> second;
    // Listening again replaces the first listener, so only second hears the event, yet both
    // listens are sent.
    client->listen("c", std::nullopt, [&](StreamEvent event) { second.push_back(event); });
    stream->deliverMessage(Json::parse(R"({"channel":"c","event":1})"));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(second.size(), 1u);
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].dump(), R"({"listen":"c","arguments":{"x":{"$double":1.5}}})");
    EXPECT_EQ(messages[1].dump(), R"({"listen":"c","arguments":null})");
    stream->end();  // before the listener's vector goes
}

TEST_F(DesktopRelayClientTest, CancelSendsOnlyForAListenedChannel) {
    // Cancelling a channel that was never listened to sends nothing.
    client->cancel("never");
    EXPECT_TRUE(sent().empty());
    listen("c");
    client->cancel("c");
    // After the cancel even the end frame reaches no one.
    stream->deliverMessage(Json::parse(R"({"channel":"c","end":true})"));
    EXPECT_TRUE(events.empty());
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].dump(), R"({"cancel":"c"})");
}

// Pending calls fail in id order, with recordings getting its own error, and every listener hears
// an error before onEnd runs.
TEST_F(DesktopRelayClientTest, EndFailsPendingCallsAndListenersWithTheirChannelsErrorThenEnds) {
    call(recordings);
    call(backend);
    listen(std::string(DesktopChannel::recordingsEvents));
    listen("c");
    stream->end();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], DesktopChannelAnswer::failure(unavailableRecordings()));
    EXPECT_EQ(answers[1], DesktopChannelAnswer::failure(unavailableBackend()));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(log.back(), "end");
    // Two listener entries, then "end".
    EXPECT_EQ(log.size(), 3u);
    for (const auto& event : events) EXPECT_EQ(event.kind(), StreamEvent::Kind::error);
    EXPECT_TRUE(client->isEnded());

    // An ended client answers at once and takes no id.
    call(recordings);
    listen("d");
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2], DesktopChannelAnswer::failure(unavailableRecordings()));
    // "d" is not a recordings channel, so it gets the backend error.
    EXPECT_EQ(events.back(), StreamEvent::error(unavailableBackend()));
    EXPECT_EQ(sent().size(), 4u);  // two calls and two listens before the end, no more
}

// A peer that sends an event and then answers, as a service does for a call whose work it reports,
// may have both frames read in one chunk; the answer is delivered then, right after the event,
// with nothing more received.
TEST_F(DesktopRelayClientTest, AnEventAndTheAnswerInOneChunkAreBothDelivered) {
    listen("c");
    client->call(backend, "method", std::nullopt, [this](DesktopChannelAnswer answer) {
        answers.push_back(answer);
        log.push_back("answer");
    });
    // Both frames are encoded into one chunk, so a single delivery must hand over both messages.
    auto chunk = DesktopRelayFrames::encodeMessage(Json::parse(R"({"channel":"c","event":1})"));
    const auto answer = DesktopRelayFrames::encodeMessage(Json::parse(R"({"id":1,"result":2})"));
    chunk.insert(chunk.end(), answer.begin(), answer.end());
    stream->deliver(chunk);
    EXPECT_EQ(events, std::vector<StreamEvent>{StreamEvent::event(Json(1))});
    EXPECT_EQ(answers, std::vector<DesktopChannelAnswer>{DesktopChannelAnswer::result(Json(2))});
    // The event is handled before the answer, in the order the frames lie in the chunk.
    EXPECT_EQ(log, (std::vector<std::string>{"c", "answer"}));
}

// A host that answers and then sends a frame whose length cannot be read, in one chunk: the
// answer before it is delivered, the client's own frames are written, and then the connection
// ends; the call still waiting hears the end.
TEST_F(DesktopRelayClientTest, AnAnswerBeforeABadFrameIsDeliveredAndThenTheConnectionEnds) {
    call(backend);
    call(backend);
    auto chunk = DesktopRelayFrames::encodeMessage(Json::parse(R"({"id":1,"result":2})"));
    // Four zero bytes read as a length of 0, which the frame reader refuses as empty, so the
    // connection ends.
    chunk.insert(chunk.end(), {0, 0, 0, 0});
    stream->deliver(chunk);
    ASSERT_TRUE(client->waitUntilWritten(std::chrono::seconds(30)));
    EXPECT_EQ(answers, (std::vector<DesktopChannelAnswer>{
                           DesktopChannelAnswer::result(Json(2)),
                           DesktopChannelAnswer::failure(unavailableBackend())}));
    // Call 1 gets its result and call 2 fails with the end, and onEnd runs once.
    EXPECT_EQ(log, std::vector<std::string>{"end"});
    EXPECT_TRUE(stream->isClosed());
    // Only the two call frames were written; nothing was sent in reply to the bad frame.
    EXPECT_EQ(stream->sent().size(), 2u);
}

// A frame that cannot be written loses the connection: what waits on it hears the end, and the
// loss is logged once however much more is sent.
TEST_F(DesktopRelayClientTest, AFailedWriteEndsTheConnectionAndIsLoggedOnce) {
    // Every write fails from here on, so the first frame written ends the connection.
    stream->refuseWrites();
    call(backend);
    client->listen("c", std::nullopt, [this](StreamEvent event) { events.push_back(event); });
    ASSERT_TRUE(client->waitUntilWritten(std::chrono::seconds(30)));
    EXPECT_TRUE(client->isEnded());
    EXPECT_TRUE(stream->isClosed());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], DesktopChannelAnswer::failure(unavailableBackend()));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], StreamEvent::error(unavailableBackend()));
    // The three calls after the end are each answered at once, so answers grows from 1 to 4 while
    // the loss is logged only once.
    for (int more = 0; more < 3; ++more) call(backend);
    EXPECT_EQ(answers.size(), 4u);
    EXPECT_EQ(capturedLog.count("host: frame not sent"), 1u);
}

}  // namespace
}  // namespace kavri::desktoprelayclienttest
