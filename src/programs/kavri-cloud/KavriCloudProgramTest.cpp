// The cloud program as a real process, in a scratch program folder with its peers: this test
// program is "kavri-inference" (a link to its own file), copies of the test client are
// "kavri-transport" and "kavri-recordings". A cpp-httplib server on the loopback interface stands
// in for the OpenRouter service (the test build's KAVRI_TEST_CLOUD_BASE).

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/models/TranscriptionCancellation.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopRelayClient.hpp"
#include "channels/relay/LinuxServiceHosting.hpp"
#include "inference/service/CloudTranscriptionClient.hpp"
#include "inference/service/DesktopRelayCloudCalls.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/system/CountingSignal.hpp"
#include "platform/system/Mutex.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/text/Base64.hpp"
#include "programs/kavri-cloud/testing/CloudStandIn.hpp"

namespace kavri::kavricloudprogramtest {
namespace {

using namespace std::chrono_literals;
using Case = OpenRouterTranscriptionError::Case;

// A bound that only a hang exceeds.
constexpr auto patience = 30s;

// TearDown searches the log for each of these keys in full and for its tail, so each key has a
// distinct middle.
const std::string personKey = "sk-or-v1-person-0123456789abcdef";
const std::string phoneKey = "sk-or-v1-phone-0123456789abcdef";
// The log line written once the program accepts connections; SetUp waits for it and TearDown
// requires it.
const std::string servesLine = "kavri-cloud serves its endpoint kavri-cloud.sock";
const std::string refusedKey = "sk-or-v1-rejected-0123456789abcdef";

// An input_audio body goes to the transcription path and a messages body to chat completions; the
// first test checks both.
const std::string audioBody = R"({"input_audio":{"data":"AA==","format":"wav"},"model":"m"})";
const std::string chatBody = R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})";
const std::string heldBody(testing::CloudStandIn::heldBody);
const std::string streamedBody(testing::CloudStandIn::streamedBody);
const std::string redirectedBody(testing::CloudStandIn::redirectedBody);
const std::string oversizeBody(testing::CloudStandIn::oversizeBody);
using StandIn = testing::CloudStandIn;

// A peer program: the test client's relay mode, one printed JSON line each.
class Peer {
  public:
    // Runs a copy of the test client in relay mode against kavri-cloud; which peer the cloud
    // program counts it as follows from the copy's name, as SetUp arranges.
    Peer(const std::filesystem::path& program, const std::vector<std::string>& environment)
        : child_(program, {"relay", "kavri-cloud"}, environment) {}

    pid_t pid() const { return child_.pid(); }
    void say(const Json& line) { child_.writeLine(line.dump()); }
    // The first printed line (read now or before) whose key holds value; none when none came.
    std::optional<Json> awaitLine(const std::string& key, const Json& value) {
        // Lines read earlier but not matched stay in lines_, so an answer that arrives out of
        // order is still found by a later call. Each match is removed, so it is returned only
        // once.
        while (true) {
            for (auto it = lines_.begin(); it != lines_.end(); ++it) {
                if (it->is_object() && it->value(key, Json()) == value) {
                    Json found = std::move(*it);
                    lines_.erase(it);
                    return found;
                }
            }
            const auto printed = child_.outputLine(patience);
            if (!printed) {
                ADD_FAILURE() << "the peer printed nothing; its errors:\n" << child_.errors();
                return std::nullopt;
            }
            // A line that does not parse is kept as a null Json, which never matches because it is
            // not an object.
            lines_.push_back(JsonReader::plain(*printed, 64).value_or(Json()));
        }
    }
    // Whether the first printed line is the JSON text "connected".
    bool awaitConnected() { return child_.outputLine(patience) == "\"connected\""; }

  private:
    testing::ChildProgram child_;
    std::vector<Json> lines_;
};

class KavriCloudProgramTest : public ::testing::Test {
  protected:
    // SIGPIPE is ignored so that writing to a peer or connection whose process died, as in the
    // kill tests, gives an error instead of ending the test program.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        const auto built = ownProgramFolder();
        // The peers are copies in one scratch folder, and this test program is linked in as
        // kavri-inference through the real path of /proc/self/exe, so the cloud program meets
        // three distinct peer programs.
        std::filesystem::copy_file(built / "kavri-cloud", programs / "kavri-cloud");
        std::filesystem::copy_file(built / "kavri-test-client", programs / "kavri-transport");
        std::filesystem::copy_file(built / "kavri-test-client", programs / "kavri-recordings");
        std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                        programs / "kavri-inference");
        // environment is kept so that later peers and the restart in the key-write test get the
        // same variables.
        environment = testing::ChildProgram::environmentWith(variables());
        startCloud(environment);
        ASSERT_TRUE(client) << "the cloud program does not serve";
        // The program says so in its log just after it begins to accept connections.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        // The wait ends quietly at the deadline; a missing line is reported by TearDown instead.
        while (logText().find(servesLine) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        // The lambda reads client on every call, so the calls follow the new connection when
        // startCloud runs again.
        calls = std::make_shared<DesktopRelayCloudCalls>([this] { return client; });
    }

    std::map<std::string, std::optional<std::string>> variables() const {
        return {
            {"XDG_RUNTIME_DIR", scratch.path().string()},
            {"XDG_DATA_HOME", (scratch / "data").string()},
            {"KAVRI_PARENT_PID", std::to_string(::getpid())},
            {"KAVRI_TEST_CLOUD_BASE", standIn.base()},
        };
    }

    // Starts the cloud program with the environment; client is its connection once it serves,
    // none when it did not within the patience.
    void startCloud(const std::vector<std::string>& with) {
        cloud = std::make_unique<testing::ChildProgram>(programs / "kavri-cloud",
                                                        std::vector<std::string>{}, with);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        // client is assigned inside the condition, so it holds the first connection that succeeds,
        // or none after the deadline.
        while (!(client = hosting.connect("kavri-cloud")) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    }

    void TearDown() override {
        if (client) client->close();
        const std::string log = logText();
        EXPECT_NE(log.find(servesLine), std::string::npos) << log;
        // Each key must be absent in full and also as its tail after the first ten characters, so
        // a log line holding only part of a key still fails.
        for (const auto& key : {personKey, phoneKey, refusedKey}) {
            EXPECT_EQ(log.find(key), std::string::npos) << "a key in the log:\n" << log;
            EXPECT_EQ(log.find(key.substr(10)), std::string::npos) << log;
        }
        const std::string errorText = cloud->errors();
        // No test may leave an "ERROR: " line on the cloud program's error stream.
        EXPECT_EQ(errorText.find("ERROR: "), std::string::npos) << errorText;
    }

    std::string logText() {
        // Read whole on every call; a file that does not exist yet reads as empty text.
        std::ifstream file(scratch / "data" / "kavri" / "Logs" / "kavri-cloud.log");
        return {std::istreambuf_iterator<char>(file), {}};
    }

    // A peer program: a copy of the test client connected to the cloud program.
    std::unique_ptr<Peer> peer(const std::string& name) {
        auto child = std::make_unique<Peer>(programs / name, environment);
        // awaitConnected reads straight from the child, not from lines_, so it has to come before
        // any awaitLine on this peer.
        EXPECT_TRUE(child->awaitConnected());
        return child;
    }

    // The relay arguments of a "send".
    static Json sendArguments(const std::string& requestID, const std::string& body) {
        const std::vector<std::uint8_t> bytes(body.begin(), body.end());
        // The body travels as {"$bytes": base64}, the relay form for bytes; the send answer brings
        // its body back in the same form.
        return Json{{"requestID", requestID}, {"body", Json{{"$bytes", base64Encode(bytes)}}}};
    }

    // Starts a call from the test client under tag.
    static void startCall(Peer& peer, const std::string& tag, const std::string& channel,
                          const std::string& method, const Json& arguments = Json()) {
        peer.say(
            Json{{"tag", tag}, {"call", channel}, {"method", method}, {"arguments", arguments}});
    }
    // The answer to the test client's call under tag: {"result": value} (relay form),
    // {"failure": code} or {"notImplemented": true}; "none" when none came.
    static std::string answerOf(Peer& peer, const std::string& tag) {
        const auto line = peer.awaitLine("tag", tag);
        if (!line) return "none";
        if (line->contains("error")) return Json{{"failure", line->at("error").at("code")}}.dump();
        if (line->contains("notImplemented")) return R"({"notImplemented":true})";
        return Json{{"result", line->value("result", Json())}}.dump();
    }
    static std::string call(Peer& peer, const std::string& channel, const std::string& method,
                            const Json& arguments = Json()) {
        // The counter is shared by every test and every peer, so each tag is unique and a stale
        // line left in a peer's buffer can never be taken for a later answer.
        static int calls = 0;
        const std::string tag = "c" + std::to_string(++calls);
        startCall(peer, tag, channel, method, arguments);
        return answerOf(peer, tag);
    }

    CloudTranscriptionCalls::SendResult send(const std::string& requestID,
                                             const std::string& body) {
        std::promise<CloudTranscriptionCalls::SendResult> result;
        // The callback holds the promise by reference, which works because get() blocks until the
        // callback has run.
        calls->send(requestID, body, [&](auto reply) { result.set_value(std::move(reply)); });
        return result.get_future().get();
    }

    // The recordings peer sends "R1" with body, which reaches the stand-in; then this program
    // sends "I1", which waits behind it. Answers I1's result to come.
    std::future<CloudTranscriptionCalls::SendResult> sendBehindRecordings(Peer& recordings,
                                                                          const std::string& body) {
        startCall(recordings, "first", std::string(DesktopCloudChannel::service), "send",
                  sendArguments("R1", body));
        EXPECT_TRUE(standIn.awaitRequest());
        // Held in a shared_ptr because the callback may run after this function returns, when a
        // local promise would be gone.
        auto second = std::make_shared<std::promise<CloudTranscriptionCalls::SendResult>>();
        calls->send("I1", chatBody, [second](auto reply) { second->set_value(std::move(reply)); });
        // waits must report true, proving that I1 is queued behind R1 rather than sent.
        std::promise<bool> waits;
        calls->waits("I1", [&](bool value) { waits.set_value(value); });
        EXPECT_TRUE(waits.get_future().get());
        return second->get_future();
    }

    // A transport error reads as "error", so a test expecting a status fails with a readable
    // value.
    static std::string bodyOf(const CloudTranscriptionCalls::SendResult& result) {
        const auto* response = std::get_if<OpenRouterTranscriptionResponse>(&result);
        if (!response) return "error";
        return std::to_string(response->status) + " " +
               std::string(response->body.begin(), response->body.end());
    }

    static Case errorOf(const CloudTranscriptionCalls::SendResult& result) {
        const auto* error = std::get_if<OpenRouterTranscriptionError>(&result);
        // A response where an error was expected reads as cancelled, which no test expects, so
        // that check fails.
        return error ? error->kind() : Case::cancelled;
    }

    StandIn standIn;
    testing::ScratchFolder programs;
    testing::ScratchFolder scratch;
    std::vector<std::string> environment;
    std::unique_ptr<testing::ChildProgram> cloud;
    // The endpoints lie under scratch/kavri, inside the XDG_RUNTIME_DIR given to the cloud
    // program, so this hosting reaches the endpoint that the program serves.
    LinuxServiceHosting hosting{scratch / "kavri", programs.path()};
    std::shared_ptr<DesktopRelayClient> client;
    std::shared_ptr<DesktopRelayCloudCalls> calls;
};

const std::string service(DesktopCloudChannel::service);
const std::string control(DesktopCloudChannel::control);

TEST_F(KavriCloudProgramTest, SendsEachBodyKindToItsPathWithTheKeyInUse) {
    auto transport = peer("kavri-transport");
    // This program stores the phone's key and the transport's control channel stores the person's.
    // While both are stored, the person's key is the one in use.
    ASSERT_TRUE(calls->storeKeyNow(phoneKey));
    ASSERT_EQ(call(*transport, control, "storeKey", Json{{"key", personKey}}),
              R"({"result":true})");
    EXPECT_EQ(calls->keyInUseNow(), personKey);

    // The transcription client goes through the same calls object, and its input_audio body lands
    // on the transcription path.
    CloudTranscriptionClient transcription(calls, 10);
    const auto token = std::make_shared<TranscriptionCancellation>();
    const auto reply = transcription.send(audioBody, token);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(std::string(reply.body.begin(), reply.body.end()), R"({"answer":1})");
    EXPECT_EQ(bodyOf(send("B", chatBody)), R"(200 {"answer":2})");

    // Without the person's key the phone's is used.
    ASSERT_EQ(call(*transport, control, "removeKey"), R"({"result":true})");
    EXPECT_EQ(bodyOf(send("C", chatBody)), R"(200 {"answer":3})");

    const auto seen = standIn.seen();
    ASSERT_EQ(seen.size(), 3u);
    // seen keeps the requests in arrival order, each with a Bearer header of the key in use at
    // that moment.
    EXPECT_EQ(seen[0].path, "/api/v1/audio/transcriptions");
    EXPECT_EQ(seen[0].authorization, "Bearer " + personKey);
    EXPECT_EQ(seen[0].contentType, "application/json");
    EXPECT_EQ(seen[0].body, audioBody);
    EXPECT_EQ(seen[1].path, "/api/v1/chat/completions");
    EXPECT_EQ(seen[1].authorization, "Bearer " + personKey);
    EXPECT_EQ(seen[2].authorization, "Bearer " + phoneKey);
    EXPECT_EQ(seen[2].body, chatBody);
}

TEST_F(KavriCloudProgramTest, ARedirectionIsPassedOnAndAnOversizeAnswerIsAFailure) {
    ASSERT_TRUE(calls->storeKeyNow(phoneKey));
    // The 307 comes back as an answer with an empty body rather than being followed, which the
    // count of two seen requests confirms.
    EXPECT_EQ(bodyOf(send("A", redirectedBody)), "307 ");
    // An answer over the accepted size is turned into requestFailed and not passed on.
    EXPECT_EQ(errorOf(send("B", oversizeBody)), Case::requestFailed);
    const auto seen = standIn.seen();
    ASSERT_EQ(seen.size(), 2u) << "the redirection was followed";
    EXPECT_EQ(seen[1].path, "/api/v1/chat/completions");
}

TEST_F(KavriCloudProgramTest, RefusedBodiesAndAMissingKeyNeverReachTheService) {
    // With no key stored, the send fails as keyMissing before any request leaves.
    EXPECT_EQ(errorOf(send("A", chatBody)), Case::keyMissing);
    CloudTranscriptionClient transcription(calls, 10);
    const auto token = std::make_shared<TranscriptionCancellation>();
    EXPECT_FALSE(transcription.keyStored());

    ASSERT_TRUE(calls->storeKeyNow(phoneKey));
    EXPECT_TRUE(transcription.keyStored());
    // A JSON array, an object with neither messages nor input_audio, broken JSON and an empty body
    // are each refused as requestRefused.
    for (const std::string body : {R"([{"messages":[]}])", R"({"model":"m"})", "{", ""}) {
        EXPECT_EQ(errorOf(send("B", body)), Case::requestRefused) << body;
    }
    // A key this short is refused and leaves the stored phone key in use.
    EXPECT_FALSE(calls->storeKeyNow("short"));
    EXPECT_EQ(calls->keyInUseNow(), phoneKey);
    EXPECT_TRUE(standIn.seen().empty());
}

TEST_F(KavriCloudProgramTest, TwoPeersRequestsTakeTurnsInTheOrderTheyCame) {
    ASSERT_TRUE(calls->storeKeyNow(phoneKey));
    auto recordings = peer("kavri-recordings");
    auto second = sendBehindRecordings(*recordings, heldBody);
    std::promise<void> turn;
    // I1's turn callback is held until R1 ends.
    calls->turn("I1", [&] { turn.set_value(); });
    // The head itself does not wait.
    EXPECT_EQ(call(*recordings, service, "waits", Json{{"requestID", "R1"}}),
              R"({"result":false})");
    // I1 has not been sent while R1 holds the line.
    EXPECT_EQ(standIn.seen().size(), 1u);

    standIn.letOneAnswer();
    // R1's answer comes back in relay form, its body as $bytes.
    EXPECT_EQ(answerOf(*recordings, "first"),
              R"({"result":{"status":200,"body":{"$bytes":"eyJhbnN3ZXIiOjF9"}}})");
    EXPECT_EQ(turn.get_future().wait_for(patience), std::future_status::ready);
    EXPECT_EQ(bodyOf(second.get()), R"(200 {"answer":2})");
    const auto seen = standIn.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, heldBody);
    EXPECT_EQ(seen[1].body, chatBody);
}

TEST_F(KavriCloudProgramTest, CancelAbortsTheTransferInFlight) {
    ASSERT_TRUE(calls->storeKeyNow(phoneKey));
    std::promise<CloudTranscriptionCalls::SendResult> first;
    calls->send("A", streamedBody, [&](auto reply) { first.set_value(std::move(reply)); });
    ASSERT_TRUE(standIn.awaitRequest());
    std::promise<void> cancelled;
    calls->cancel("A", [&] { cancelled.set_value(); });
    EXPECT_EQ(cancelled.get_future().wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(standIn.awaitClientGone());
    EXPECT_EQ(errorOf(first.get_future().get()), Case::requestFailed);
    // The line is free again.
    EXPECT_EQ(bodyOf(send("B", chatBody)), R"(200 {"answer":2})");
}

TEST_F(KavriCloudProgramTest, AKilledCallerFreesTheLine) {
    ASSERT_TRUE(calls->storeKeyNow(phoneKey));
    auto recordings = peer("kavri-recordings");
    // R1 streams, so it holds the line until its transfer ends; the kill below has to end that
    // transfer and let I1 through without any cancel.
    auto second = sendBehindRecordings(*recordings, streamedBody);
    ::kill(recordings->pid(), SIGKILL);
    EXPECT_TRUE(standIn.awaitClientGone());
    EXPECT_EQ(bodyOf(second.get()), R"(200 {"answer":2})");
}

TEST_F(KavriCloudProgramTest, AKeyTheServiceRefusesStandsRejectedUntilAnotherIsStored) {
    auto transport = peer("kavri-transport");
    // keyState reads 0 with no key, 1 once a key is stored, and 2 after the service answered that
    // key with 401.
    EXPECT_EQ(call(*transport, control, "keyState"), R"({"result":0})");
    ASSERT_EQ(call(*transport, control, "storeKey", Json{{"key", refusedKey}}),
              R"({"result":true})");
    EXPECT_EQ(call(*transport, control, "keyState"), R"({"result":1})");
    // The 401 is passed on as an answer, and it marks the key rejected.
    EXPECT_EQ(bodyOf(send("A", chatBody)), R"(401 {"error":"key"})");
    EXPECT_EQ(call(*transport, control, "keyState"), R"({"result":2})");
    // Storing another key clears the rejected state.
    ASSERT_EQ(call(*transport, control, "storeKey", Json{{"key", personKey}}),
              R"({"result":true})");
    EXPECT_EQ(call(*transport, control, "keyState"), R"({"result":1})");
}

TEST_F(KavriCloudProgramTest, AKeyWriteKilledAtItsRenameLeavesNoCopyOfTheKeyAfterTheNextStart) {
    const auto secrets = scratch / "data" / "kavri" / "Secrets";
    // The key's temporary files are the hidden ones in the Secrets folder, whose names start with
    // a dot.
    const auto hidden = [&] {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(secrets)) {
            if (entry.path().filename().string().starts_with(".")) files.push_back(entry.path());
        }
        return files;
    };
    // Started again with the seam that ends it as a key's write is about to take its name.
    ::kill(cloud->pid(), SIGKILL);
    // The copy started by SetUp is killed first, since a second copy would end at the instance
    // lock. exitStatus reports -1 for this kill from outside, while the run ended by the seam
    // below is expected to report 9.
    ASSERT_EQ(cloud->exitStatus(patience), std::optional(-1));
    // The seam is armed as long as this file exists.
    const auto stop = scratch / "stop-key-write";
    { std::ofstream(stop) << "stop"; }
    auto seamed = variables();
    seamed["KAVRI_TEST_STOP_KEY_WRITE"] = stop.string();
    startCloud(testing::ChildProgram::environmentWith(seamed));
    ASSERT_TRUE(client) << cloud->errors();
    {
        // The peer is ended at the close of the block, after the cloud program has already exited.
        auto transport = peer("kavri-transport");
        startCall(*transport, "store", control, "storeKey", Json{{"key", personKey}});
        ASSERT_EQ(cloud->exitStatus(patience), std::optional(9)) << cloud->errors();
    }
    const auto left = hidden();
    // Exactly one hidden file is left, and it holds the person's key in plain text.
    ASSERT_EQ(left.size(), 1u) << "the key's write ended before its rename";
    std::ifstream copy(left.front());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), personKey);

    // Started normally, the program deletes that leftover before it reads the keys. No hidden file
    // remains, and since the rename never happened, no key is stored and keyState is 0.
    startCloud(environment);
    ASSERT_TRUE(client) << cloud->errors();
    EXPECT_EQ(hidden(), std::vector<std::filesystem::path>{});
    auto transport = peer("kavri-transport");
    EXPECT_EQ(call(*transport, control, "keyState"), R"({"result":0})") << "the key was kept";
}

TEST_F(KavriCloudProgramTest, EachChannelServesOnlyItsPeersAndNoListen) {
    auto transport = peer("kavri-transport");
    auto recordings = peer("kavri-recordings");
    ASSERT_TRUE(calls->storeKeyNow(phoneKey));
    EXPECT_EQ(call(*transport, service, "send", sendArguments("T1", chatBody)),
              R"({"notImplemented":true})");
    EXPECT_EQ(call(*transport, service, "keyInUse"), R"({"notImplemented":true})");
    // recordings may use the service channel, as keyStored shows, but not control; the transport
    // may use control.
    EXPECT_EQ(call(*recordings, control, "keyState"), R"({"notImplemented":true})");
    EXPECT_EQ(call(*recordings, service, "keyStored"), R"({"result":true})");
    EXPECT_EQ(call(*transport, control, "keyState"), R"({"result":1})");
    // An unknown method on a channel the peer may use is also answered notImplemented.
    EXPECT_EQ(call(*transport, control, "nothing"), R"({"notImplemented":true})");
    std::promise<DesktopChannelAnswer> inferenceOnControl;
    // This program, the inference peer, may not store a key on the control channel, and the key in
    // use stays the phone's.
    client->call(control, "storeKey", Json{{"key", personKey}},
                 [&](DesktopChannelAnswer answer) { inferenceOnControl.set_value(answer); });
    EXPECT_EQ(inferenceOnControl.get_future().get(), DesktopChannelAnswer::notImplemented());
    EXPECT_EQ(calls->keyInUseNow(), phoneKey);

    // A listen on the control channel is refused with peer_refused, on a printed line keyed by the
    // channel.
    transport->say(Json{{"listen", control}});
    const auto refusal = transport->awaitLine("channel", control);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->value("error", Json()).value("code", ""), "peer_refused");
    EXPECT_TRUE(standIn.seen().empty());
    // Each refusal is logged with the peer's program name, the method or the listen, and the
    // channel.
    const std::string log = logText();
    EXPECT_NE(log.find("kavri-transport may not call send on " + service), std::string::npos)
        << log;
    EXPECT_NE(log.find("kavri-inference may not call storeKey on " + control), std::string::npos)
        << log;
    EXPECT_NE(log.find("kavri-transport may not listen to " + control), std::string::npos) << log;
}

}  // namespace
}  // namespace kavri::kavricloudprogramtest
