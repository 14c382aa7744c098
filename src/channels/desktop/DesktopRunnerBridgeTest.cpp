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

const std::string backend(DesktopChannel::backend);
const std::string backendEvents(DesktopChannel::backendEvents);
const std::string modelEvents(DesktopChannel::modelInstallEvents);
const std::string recordings(DesktopChannel::recordings);
const std::string recordingsEvents(DesktopChannel::recordingsEvents);
const std::string browser(DesktopChannel::browser);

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
                if (channel != std::string(DesktopChannel::window)) return false;
                reply(DesktopChannelAnswer::result(Json(method)));
                return true;
            },
            [this](const std::string& channel, std::span<const std::uint8_t> bytes) {
                sent.add({channel, Bytes(bytes.begin(), bytes.end())});
            },
            [this](const std::string& address, std::function<void(bool)> done) {
                opened.add(address);
                done(browserOpens);
            });
    }

    // The programs end, and with them every relay thread that could reach the bridge, this
    // fixture or its log, before anything here is destroyed.
    ~DesktopRunnerBridgeTest() override {
        std::unique_ptr<FakeProgram> transport;
        std::unique_ptr<FakeProgram> recordingsOne;
        {
            std::lock_guard guard(lock);
            transport = std::move(transportProgram);
            recordingsOne = std::move(recordingsProgram);
        }
    }

    std::unique_ptr<FakeProgram>& program(bool transport) {
        return transport ? transportProgram : recordingsProgram;
    }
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
        auto replies = std::make_shared<Arrivals<Bytes>>();
        bridge->message(channel, bytes, [replies](std::span<const std::uint8_t> reply) {
            replies->add(Bytes(reply.begin(), reply.end()));
        });
        return replies->await(1).front();
    }

    static Bytes state(const std::string& name) {
        return FlutterStandardCodec::encodeSuccess(Json("{\"state\":\"" + name + "\"}"));
    }
    static Bytes errorOf(const std::string& code, const std::string& message) {
        return FlutterStandardCodec::encodeError(code, message, std::nullopt);
    }
    static Bytes success(const Json& value) { return FlutterStandardCodec::encodeSuccess(value); }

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
    std::shared_ptr<DesktopRunnerBridge> bridge;
};

TEST_F(DesktopRunnerBridgeTest, UndecodableMessageGetsAnEmptyReplyAndForwardsNothing) {
    start(true);
    EXPECT_EQ(message(backend, {0x07, 0x01}), Bytes());
    EXPECT_EQ(log.count("host: an unreadable channel message dropped"), 1u);
    EXPECT_EQ(call(backend, "status", Json::object({{"a", 1}})), success(Json(true)));
    EXPECT_EQ(transportProgram->calls.await(1),
              std::vector<std::string>{backend + " status {\"a\":1}"});
}

TEST_F(DesktopRunnerBridgeTest, AnswersWithoutAProgram) {
    struct Row {
        std::string channel;
        std::string method;
        Bytes reply;
        std::vector<Bytes> sent;
    };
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
    std::size_t total = 0;
    for (const auto& row : rows) {
        EXPECT_EQ(call(row.channel, row.method), row.reply) << row.channel << " " << row.method;
        total += row.sent.size();
        std::vector<Bytes> got;
        for (auto& item : sentOn(row.channel, total)) got.push_back(item.bytes);
        if (row.method == "listen") {
            EXPECT_EQ(got, row.sent) << row.channel;
        }
        sent.await(total);
    }
    EXPECT_EQ(sent.now().size(), total);
}

TEST_F(DesktopRunnerBridgeTest, DamageReachesTheBackendEventsNowAndAtEveryListen) {
    EXPECT_EQ(call(backendEvents, "listen"), success(Json(nullptr)));
    bridge->programCannotLoad();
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
    const std::vector<Json> events = {Json::object({{"type", "captureStarted"}}),
                                      Json("{\"type\":\"captureStarted\",\"id\":\"r\"}"),
                                      Json::object({{"type", "somethingElse"}}), Json(7),
                                      Json::object({{"type", "captureFailure"}})};
    for (const auto& event : events) recordingsProgram->host->emit(event, recordingsEvents);
    recordingsProgram->host->end(recordingsEvents);
    auto got = sentOn(recordingsEvents, events.size() + 1);
    ASSERT_EQ(got.size(), events.size() + 1);
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(got[i].bytes, success(events[i]));
    EXPECT_EQ(got.back().bytes, Bytes());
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
    transportProgram->calls.await(1);

    recordingsProgram->end();
    transportProgram->calls.await(2);
    EXPECT_EQ(transportProgram->calls.now().back(), backend + " setRecordingActive false");
    transportProgram->end();
    EXPECT_EQ(sentOn(backendEvents, 4).back().bytes, state("backend_unavailable"));
    EXPECT_EQ(
        sentOn(modelEvents, 4).back().bytes,
        errorOf("companion_backend_unavailable", "The signed companion transport is unavailable."));
    EXPECT_EQ(sentOn(recordingsEvents, 4).back().bytes,
              errorOf("recordings_unavailable", "The recordings service did not answer."));
}

TEST_F(DesktopRunnerBridgeTest, OnlySecureSignInPagesOpen) {
    start(true);
    browserOpens = false;
    call(backend, "googleDriveAccount");
    call(backend, "googleDriveAccount");
    transportProgram->calls.await(2);
    EXPECT_EQ(transportProgram->listens.now(), std::vector<std::string>{browser + " -"});
    const std::vector<Json> pages = {Json("http://accounts.google.com/o"),
                                     Json("https://evil.example/o"),
                                     Json("https://accounts.google.com@evil.example/"),
                                     Json::object({{"url", "https://accounts.google.com/"}}),
                                     Json("https://accounts.google.com/o/oauth2")};
    for (const auto& page : pages) transportProgram->host->emit(page, browser);
    EXPECT_EQ(opened.await(1), std::vector<std::string>{"https://accounts.google.com/o/oauth2"});
    EXPECT_EQ(transportProgram->calls.await(3).back(), backend + " browserNotOpened -");
    EXPECT_EQ(log.count("browser: the browser did not open for the sign-in"), 1u);
    EXPECT_EQ(opened.now().size(), 1u);
}

TEST_F(DesktopRunnerBridgeTest, RestartsBringBackListensAndStandingCalls) {
    start(true);
    start(false);
    call(backendEvents, "listen", Json("a"));
    call(modelEvents, "listen");
    call(recordingsEvents, "listen");
    EXPECT_EQ(call(backend, "startBackend"), success(Json(true)));
    recordingsProgram->listens.await(1);
    recordingsProgram->host->emit(Json::object({{"type", "captureStarted"}}), recordingsEvents);
    transportProgram->calls.await(2);

    start(true);
    bridge->programStartedAgain("kavri-transport");
    auto listens = transportProgram->listens.await(2);
    EXPECT_EQ(std::set<std::string>(listens.begin(), listens.end()),
              (std::set<std::string>{backendEvents + " \"a\"", modelEvents + " -"}));
    auto calls = transportProgram->calls.await(2);
    EXPECT_EQ(
        std::set<std::string>(calls.begin(), calls.end()),
        (std::set<std::string>{backend + " setRecordingActive true", backend + " startBackend -"}));

    start(true);
    bridge->programStartedAgain("kavri-inference");
    EXPECT_EQ(transportProgram->calls.await(1),
              std::vector<std::string>{backend + " setRecordingActive true"});
    EXPECT_TRUE(transportProgram->listens.now().empty());
}

TEST_F(DesktopRunnerBridgeTest, EnvelopeOfEveryAnswer) {
    EXPECT_EQ(DesktopRunnerBridge::envelope(DesktopChannelAnswer::notImplemented()), Bytes());
    EXPECT_EQ(DesktopRunnerBridge::envelope(DesktopChannelAnswer::failure(
                  DesktopChannelError("c", std::nullopt, Json::array({1})))),
              FlutterStandardCodec::encodeError("c", std::nullopt, Json::array({1})));
    EXPECT_EQ(DesktopRunnerBridge::envelope(DesktopChannelAnswer::result(Json("\xff"))),
              FlutterStandardCodec::encodeError("relay_invalid", std::nullopt, std::nullopt));
    EXPECT_EQ(log.count("host: an answer the codec cannot hold"), 1u);
}

}  // namespace
}  // namespace kavri::desktoprunnerbridgetest
