/*
 * Tests DesktopRelayHost, first over a scripted stream and then over a real socket pair. The
 * fixture records every call, listen and cancel the handlers see and answers each call with a
 * fixed answer. It reads back what the host sent only after the host's writer has written it, and
 * TearDown ends the stream so the callbacks holding the host let go. One table test checks
 * dispatch message by message. The later tests cover the default handlers, error answers, who
 * receives events, refused listens, late replies, a client that reads nothing, and a bad frame
 * after a call.
 */
#include "channels/relay/DesktopRelayHost.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopFileHandleStream.hpp"
#include "channels/relay/DesktopRelayFrames.hpp"
#include "channels/relay/testing/ScriptedRelayStream.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/system/CountingSignal.hpp"
#include "platform/system/StreamDescriptors.hpp"
#include "platform/system/UnixSockets.hpp"

namespace kavri {
namespace {

// One handler call as the tests saw it; a listen is stored with an empty method.
struct Received {
    std::string channel;
    std::string method;
    std::optional<Json> arguments;
    bool operator==(const Received&) const = default;
};

class DesktopRelayHostTest : public ::testing::Test {
  protected:
    // The stream's callbacks hold the host until the stream ends.
    void TearDown() override { stream->end(); }

    // Each call is recorded and answered with answer. Each listen is recorded and answered with
    // the current refusal, so none accepts it. onEnd sets ended.
    void startAnswering(DesktopChannelAnswer answer) {
        host->start(
            [this, answer](const std::string& channel, const std::string& method,
                           std::optional<Json> arguments, DesktopRelayHost::Reply reply) {
                calls.push_back({channel, method, std::move(arguments)});
                reply(answer);
            },
            [this](const std::string& channel, std::optional<Json> arguments) {
                listens.push_back({channel, "", std::move(arguments)});
                return refusal;
            },
            [this](const std::string& channel) { cancels.push_back(channel); },
            [this] { ended = true; });
    }

    // Every message the host has sent, once its writer has written them.
    std::vector<Json> sent() {
        // Waits for the writer first, so messages queued by emit or by a reply are included in
        // what the stream has seen.
        EXPECT_TRUE(host->waitUntilWritten(std::chrono::seconds(30)));
        return stream->sent();
    }
    std::vector<std::string> sentTexts() {
        std::vector<std::string> texts;
        for (const auto& message : sent()) texts.push_back(message.dump());
        return texts;
    }

    testing::CapturedLog capturedLog;
    std::shared_ptr<testing::ScriptedRelayStream> stream =
        std::make_shared<testing::ScriptedRelayStream>();
    std::shared_ptr<DesktopRelayHost> host = DesktopRelayHost::make(stream);
    std::vector<Received> calls;
    std::vector<Received> listens;
    std::vector<std::string> cancels;
    // Read by the listen handler at each listen, so a test can set it before a listen or between
    // two listens.
    std::optional<DesktopChannelError> refusal;
    bool ended = false;
};

// Every call in this test is answered 2.5, which goes out as {"$double":2.5}.
TEST_F(DesktopRelayHostTest, DispatchRows) {
    startAnswering(DesktopChannelAnswer::result(Json(2.5)));
    struct Row {
        const char* message;
        std::vector<Received> calls;
        std::vector<Received> listens;
        std::vector<std::string> cancels;
        std::vector<std::string> sent;
        std::size_t dropped;
    };
    // Rows with listen or cancel beside call keys show the call keys are ignored; an id of 4.0 is
    // answered as 4; and each malformed row counts as exactly one drop.
    const Row rows[] = {
        {R"({"id":3,"channel":"c","method":"m","arguments":{"$bytes":"AQ=="}})",
         {{"c", "m", Json::binary({1})}},
         {},
         {},
         {R"({"id":3,"result":{"$double":2.5}})"},
         0},
        {R"({"id":4.0,"channel":"c","method":"m"})",
         {{"c", "m", std::nullopt}},
         {},
         {},
         {R"({"id":4,"result":{"$double":2.5}})"},
         0},
        {R"({"id":5,"channel":"c","method":"m","arguments":null})",
         {{"c", "m", std::nullopt}},
         {},
         {},
         {R"({"id":5,"result":{"$double":2.5}})"},
         0},
        {R"({"listen":"e","arguments":[{"$double":"NaN"},null]})", {}, {}, {}, {}, 0},
        {R"({"cancel":"e"})", {}, {}, {"e"}, {}, 0},
        {R"({"listen":"e","id":6,"channel":"c","method":"m"})",
         {},
         {{"e", "", std::nullopt}},
         {},
         {},
         0},
        {R"({"cancel":"e","id":7,"channel":"c","method":"m"})", {}, {}, {"e"}, {}, 0},
        {R"({"id":8,"channel":"c"})", {}, {}, {}, {}, 1},
        {R"({"id":8.5,"channel":"c","method":"m"})", {}, {}, {}, {}, 1},
        {R"({"id":"8","channel":"c","method":"m"})", {}, {}, {}, {}, 1},
        {R"({"id":true,"channel":"c","method":"m"})", {}, {}, {}, {}, 1},
        {R"({"id":9,"channel":3,"method":"m"})", {}, {}, {}, {}, 1},
        {R"({"listen":5})", {}, {}, {}, {}, 1},
        {R"({})", {}, {}, {}, {}, 1},
    };
    // The recorders are cleared per row, while sent messages and log lines accumulate, so only the
    // counts taken before each row are compared.
    for (const auto& row : rows) {
        calls.clear();
        listens.clear();
        cancels.clear();
        const auto sentBefore = sent().size();
        const auto droppedBefore = capturedLog.count("host: frame without a call dropped");
        // deliverMessage runs the host's handling before it returns, which is why the recorders
        // can be checked right after.
        stream->deliverMessage(Json::parse(row.message));
        EXPECT_EQ(calls, row.calls) << row.message;
        // A NaN never equals itself, so the NaN row is checked by hand: the arguments decode to a
        // NaN double followed by null.
        if (std::string(row.message).find("NaN") != std::string::npos) {
            ASSERT_EQ(listens.size(), 1u);
            EXPECT_TRUE(std::isnan(listens[0].arguments->at(0).get<double>()));
            EXPECT_TRUE(listens[0].arguments->at(1).is_null());
        } else {
            EXPECT_EQ(listens, row.listens) << row.message;
        }
        EXPECT_EQ(cancels, row.cancels) << row.message;
        const auto texts = sentTexts();
        // Only the texts sent after this row's message are compared.
        EXPECT_EQ(
            std::vector<std::string>(texts.begin() + static_cast<long>(sentBefore), texts.end()),
            row.sent)
            << row.message;
        EXPECT_EQ(capturedLog.count("host: frame without a call dropped") - droppedBefore,
                  row.dropped)
            << row.message;
    }
}

// start({}) keeps the defaults: the call is answered notImplemented, and the listen is accepted,
// so the emit that follows reaches the client.
TEST_F(DesktopRelayHostTest, DefaultHandlersAnswerNotImplementedAndAcceptListens) {
    host->start({});
    stream->deliverMessage(
        Json::parse(R"({"id":3,"channel":"dk.ulvmarkhaven.kavri.desktop/window","method":"any"})"));
    stream->deliverMessage(Json::parse(R"({"listen":"e"})"));
    host->emit(Json("x"), "e");
    EXPECT_EQ(sentTexts(), (std::vector<std::string>{R"({"id":3,"notImplemented":true})",
                                                     R"({"channel":"e","event":"x"})"}));
}

// An error answer carries only the keys the error has: a bare code gives just "code", while the
// full error adds "message" and "details", and details of -0.0 are written as {"$double":"-0"}.
// The full case runs on a second host with its own stream.
TEST_F(DesktopRelayHostTest, FailureAnswerCarriesOnlyTheErrorsKeys) {
    startAnswering(DesktopChannelAnswer::failure(DesktopChannelError("bare")));
    stream->deliverMessage(Json::parse(R"({"id":1,"channel":"c","method":"m"})"));
    auto host2Stream = std::make_shared<testing::ScriptedRelayStream>();
    auto host2 = DesktopRelayHost::make(host2Stream);
    host2->start([](const std::string&, const std::string&, std::optional<Json>,
                    DesktopRelayHost::Reply reply) {
        reply(DesktopChannelAnswer::failure(DesktopChannelError("full", "Full.", Json(-0.0))));
    });
    host2Stream->deliverMessage(Json::parse(R"({"id":2,"channel":"c","method":"m"})"));
    EXPECT_EQ(sentTexts(), std::vector<std::string>{R"({"id":1,"error":{"code":"bare"}})"});
    ASSERT_TRUE(host2->waitUntilWritten(std::chrono::seconds(30)));
    EXPECT_EQ(host2Stream->sent().at(0).dump(),
              R"({"id":2,"error":{"code":"full","message":"Full.","details":{"$double":"-0"}}})");
    // Ends the second stream so its callbacks release host2, the same way TearDown does for the
    // fixture's stream.
    host2Stream->end();
}

// Events sent before the listen, after the end and after the cancel are dropped, and end goes out
// only once.
TEST_F(DesktopRelayHostTest, EventsReachOnlyAListeningClient) {
    startAnswering(DesktopChannelAnswer::result());
    host->emit(Json(1), "c");  // before any listen
    stream->deliverMessage(Json::parse(R"({"listen":"c"})"));
    host->emit(Json(2), "c");
    host->fail(DesktopChannelError("oops", "Oops."), "c");
    host->emit(std::nullopt, "c");
    host->end("c");
    host->end("c");  // once only
    host->emit(Json(3), "c");
    stream->deliverMessage(Json::parse(R"({"listen":"d"})"));
    stream->deliverMessage(Json::parse(R"({"cancel":"d"})"));
    host->emit(Json(4), "d");
    // Dropped, because nothing listens to the browser channel yet; the second call, after the
    // listen, is sent.
    host->openInRunnerBrowser("https://example.com/sign-in");
    stream->deliverMessage(Json::parse(R"({"listen":"dk.ulvmarkhaven.kavri.desktop/browser"})"));
    host->openInRunnerBrowser("https://example.com/sign-in");
    EXPECT_EQ(
        sentTexts(),
        (std::vector<std::string>{
            R"({"channel":"c","event":2})",
            R"({"channel":"c","error":{"code":"oops","message":"Oops."}})",
            R"({"channel":"c","event":null})",
            R"({"channel":"c","end":true})",
            R"({"channel":"dk.ulvmarkhaven.kavri.desktop/browser","event":"https://example.com/sign-in"})",
        }));
}

// The refusal goes out once as an error event. The channel was not listened before, so it is
// removed and the later emit and end send nothing. The arguments {"$double":1} reach the handler
// as 1.0.
TEST_F(DesktopRelayHostTest, RefusedListenSendsOneErrorAndNothingAfter) {
    refusal = DesktopChannelError("no", "Not here.");
    startAnswering(DesktopChannelAnswer::result());
    stream->deliverMessage(Json::parse(R"({"listen":"c","arguments":{"$double":1}})"));
    host->emit(Json(1), "c");
    host->end("c");
    EXPECT_EQ(sentTexts(), std::vector<std::string>{
                               R"({"channel":"c","error":{"code":"no","message":"Not here."}})"});
    ASSERT_EQ(listens.size(), 1u);
    EXPECT_EQ(listens[0].arguments, Json(1.0));
}

// The first listen is accepted and the second is refused. Its error is sent, but the channel stays
// listened, so the emit that follows arrives after the error.
TEST_F(DesktopRelayHostTest, RefusedListenLeavesAnEarlierAcceptedOne) {
    startAnswering(DesktopChannelAnswer::result());
    stream->deliverMessage(Json::parse(R"({"listen":"c"})"));
    refusal = DesktopChannelError("no", "Not here.");
    stream->deliverMessage(Json::parse(R"({"listen":"c","arguments":1})"));
    host->emit(Json(1), "c");
    EXPECT_EQ(sentTexts(), (std::vector<std::string>{
                               R"({"channel":"c","error":{"code":"no","message":"Not here."}})",
                               R"({"channel":"c","event":1})"}));
}

// The handler emits before it returns acceptance. The channel is already in the set by then, so
// the event is sent.
TEST_F(DesktopRelayHostTest, ListenHandlerMayEmitBeforeAccepting) {
    host->start({}, [this](const std::string& channel, std::optional<Json>) {
        host->emit(Json("latest"), channel);
        return std::optional<DesktopChannelError>();
    });
    stream->deliverMessage(Json::parse(R"({"listen":"state"})"));
    EXPECT_EQ(sentTexts(), std::vector<std::string>{R"({"channel":"state","event":"latest"})"});
}

// The reply is kept past the stream's close and onEnd. Neither late reply is sent, and the log
// holds exactly one "frame not sent" warning.
TEST_F(DesktopRelayHostTest, LaterRepliesAfterTheEndAreLostWithAWarning) {
    DesktopRelayHost::Reply kept;
    host->start([&](const std::string&, const std::string&, std::optional<Json>,
                    DesktopRelayHost::Reply reply) { kept = std::move(reply); },
                {}, {}, [this] { ended = true; });
    stream->deliverMessage(Json::parse(R"({"id":1,"channel":"c","method":"m"})"));
    stream->close();
    EXPECT_TRUE(ended);
    kept(DesktopChannelAnswer::result(Json(1)));
    kept(DesktopChannelAnswer::result(Json(2)));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(capturedLog.count("host: frame not sent"), 1u);
}

}  // namespace
}  // namespace kavri

namespace kavri::desktoprelayhostpeertest {
namespace {

using namespace std::chrono_literals;

// A real connection whose client listens and then reads nothing: the host's events pile up
// behind the socket. Every emit returns at once, what waits stays at the bound (the latest of
// each topic), and once the stall limit passes the connection ends, logged once.
TEST(DesktopRelayHostPeerTest, AClientThatReadsNothingNeitherHoldsUpTheSenderNorStaysForever) {
    testing::CapturedLog capturedLog;
    auto [hostEnd, clientEnd] = UnixSockets::pair();
    // Small limits of 64 KiB each and 300 ms, so the queue's bound is reached soon and the stall
    // ends the connection quickly.
    const DesktopOutgoingQueue::Limits limits{64 * 1024, 64 * 1024, 300ms};
    auto host = DesktopRelayHost::make(
        DesktopFileHandleStream::overSocket(std::move(hostEnd), "test.host"), limits);
    auto listened = std::make_shared<CountingSignal>();
    auto ended = std::make_shared<CountingSignal>();
    host->start(
        {},
        [listened](const std::string&, std::optional<Json>) {
            listened->release();
            return std::optional<DesktopChannelError>();
        },
        {}, [ended] { ended->release(); });
    const std::string events(DesktopChannel::backendEvents);
    sendAll(clientEnd, DesktopRelayFrames::encodeMessage({{"listen", events}}));
    // Emits are dropped until the listen is handled, so the loop waits for the listen handler
    // first.
    ASSERT_TRUE(listened->tryAcquireFor(30s));

    // Far more than the socket and the bound hold: 40 MB of progress of a few jobs.
    const std::string padding(1'000, 'x');
    // 40,000 events of over 1,000 bytes each, all on one channel, each with a different "done"
    // count.
    for (int index = 0; index < 40'000; ++index) {
        host->emit(Json(R"({"state":"phone_activity","link":"network","action":"transcribe",)"
                        R"("done":)" +
                        std::to_string(index) + R"(,"note":")" + padding + R"("})"),
                   events);
    }
    // Even with the client reading nothing, what waits never goes past bound plus endAllowance.
    EXPECT_LE(host->queuedBytes(), limits.bound + limits.endAllowance);
    // The stall limit passes and the connection ends, after which nothing is left queued.
    EXPECT_TRUE(ended->tryAcquireFor(30s));
    EXPECT_EQ(host->queuedBytes(), 0u);
    EXPECT_EQ(capturedLog.count("host: the relay peer read nothing for"), 1u);
    // An emit after the end logs no "frame not sent" warning.
    host->emit(Json(R"({"state":"idle"})"), events);
    EXPECT_EQ(capturedLog.count("host: frame not sent"), 0u);
}

// Every message the socket brings until its end.
std::vector<Json> readUntilEnd(const FileDescriptor& socket) {
    // Reads until readSome answers 0; a payload that is not a message is pushed as a null Json, so
    // message counts still match.
    DesktopRelayFrames::Reader reader;
    std::vector<Json> messages;
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (const auto count = readSome(socket, buffer)) {
        for (const auto payload : reader.append(std::span(buffer).first(count)).payloads)
            messages.push_back(DesktopRelayFrames::message(payload).value_or(Json()));
    }
    return messages;
}

// A client calls and then sends a frame whose length cannot be read (and a call after it),
// while the host's writer waits behind events the client has not read yet: the first call is
// answered, and the client reads its answer after those events, then the end, whether the bytes
// came in one write or the bad length only once the call was answered.
TEST(DesktopRelayHostPeerTest, TheAnswerToACallBeforeABadFrameGoesOutBeforeTheEnd) {
    const auto call = [](int id) {
        return DesktopRelayFrames::encodeMessage({{"id", id}, {"channel", "c"}, {"method", "m"}});
    };
    // A zero length, which the host's reader refuses as empty.
    const std::vector<std::uint8_t> badLength{0, 0, 0, 0};
    const std::string padding(10'000, 'x');
    constexpr std::size_t events = 100;  // far more than the socket holds
    // In one run the first call, the bad length and the second call go in one write; in the other
    // the bad length is sent only after the first call was answered.
    for (const bool oneWrite : {false, true}) {
        auto [hostEnd, clientEnd] = UnixSockets::pair();
        auto host = DesktopRelayHost::make(
            DesktopFileHandleStream::overSocket(std::move(hostEnd), "test.host"));
        auto listened = std::make_shared<CountingSignal>();
        auto called = std::make_shared<CountingSignal>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto ended = std::make_shared<CountingSignal>();
        host->start(
            [called, calls](const std::string&, const std::string&, std::optional<Json>,
                            DesktopRelayHost::Reply reply) {
                ++*calls;
                reply(DesktopChannelAnswer::result(Json("answered")));
                called->release();
            },
            [listened](const std::string&, std::optional<Json>) {
                listened->release();
                return std::optional<DesktopChannelError>();
            },
            {}, [ended] { ended->release(); });
        sendAll(clientEnd, DesktopRelayFrames::encodeMessage({{"listen", "c"}}));
        ASSERT_TRUE(listened->tryAcquireFor(30s));
        // The events are queued before the call, so its answer waits behind them in the host's
        // writer.
        for (std::size_t index = 0; index < events; ++index) host->emit(Json(padding), "c");

        auto rest = badLength;
        const auto second = call(2);
        rest.insert(rest.end(), second.begin(), second.end());
        // call(1) is the first call; the bad length and call(2) follow it, in the same write or in
        // a later one.
        auto first = call(1);
        if (oneWrite) {
            first.insert(first.end(), rest.begin(), rest.end());
            sendAll(clientEnd, first);
        } else {
            sendAll(clientEnd, first);
            ASSERT_TRUE(called->tryAcquireFor(30s));
            sendAll(clientEnd, rest);
        }
        const auto messages = readUntilEnd(clientEnd);
        // All 100 events and then the answer: the answer comes last, and nothing is sent for the
        // call after the bad length.
        ASSERT_EQ(messages.size(), events + 1) << oneWrite;
        EXPECT_EQ(messages.front(), (Json{{"channel", "c"}, {"event", padding}})) << oneWrite;
        EXPECT_EQ(messages.back(), (Json{{"id", 1}, {"result", "answered"}})) << oneWrite;
        EXPECT_TRUE(ended->tryAcquireFor(30s)) << oneWrite;
        // The call after the bad length was never handled.
        EXPECT_EQ(*calls, 1) << oneWrite;
    }
}

}  // namespace
}  // namespace kavri::desktoprelayhostpeertest
