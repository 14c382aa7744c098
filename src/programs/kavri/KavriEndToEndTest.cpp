// Real processes end to end: Kavri installed in scratch folders (KavriInstallation), kavri
// starting every service, this test playing the person on kavri's script and the phone on the
// loopback phone ports.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"
#include "backend/protocol/PrivateBetaEncryptedResult.hpp"
#include "backend/protocol/PrivateBetaOperationFailure.hpp"
#include "backend/protocol/PrivateBetaOperationMissingChunks.hpp"
#include "backend/recordings/RecordingTestFixtures.hpp"
#include "channels/desktop/DesktopChannelChecks.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/TcpSockets.hpp"
#include "platform/testing/EngineCache.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/text/LowerHex.hpp"
#include "programs/kavri-cloud/testing/CloudStandIn.hpp"
#include "programs/kavri-recordings/RecordingsExport.hpp"
#include "programs/kavri-transport/PairedPhoneFile.hpp"
#include "programs/kavri-transport/PersonDataEraser.hpp"
#include "programs/kavri-transport/TransportKeys.hpp"
#include "programs/kavri/testing/KavriInstallation.hpp"

namespace kavri::kavriendtoendtest {
namespace {

namespace fs = std::filesystem;
using testing::KavriInstallation;
using testing::TestPhone;
using testing::TestPhoneLink;
using testing::TestPhoneOperation;
using Message = PrivateBetaOperationWireMessage;

// The backend the person selects for the local road: it routes English to the test catalog's
// stand-in whisper model.
constexpr const char* localBackend = "local:parakeet";
// The cloud road's backend, the person's key and the service's verbose transcription.
constexpr const char* cloudBackend = "openrouter:openai/whisper-large-v3";
const std::string personKey = "sk-or-v1-person-0123456789abcdef";
const std::string verboseTranscription =
    R"({"language":"english","segments":[{"start":0.0,"end":1.5,"text":" Hello from the cloud."}]})";

// Half a second of audio per chunk: a few seconds keep the engine run short.
constexpr std::int64_t roadChunks = 4;

PrivateBetaOperationFailureCode failureOf(const Message& message) {
    EXPECT_EQ(message.kind(), Message::Case::failure);
    if (message.kind() != Message::Case::failure)
        return PrivateBetaOperationFailureCode::processingFailed;
    return message.record<PrivateBetaOperationFailure>().code();
}

// Whether the link refuses a phone before any byte: the handshake fails or the link ends.
bool linkRefuses(const TestPhone& phone, std::uint16_t port) {
    try {
        const auto session =
            TLSEndpoint::client(phone.certificate(),
                                std::string(CompanionPrivateBetaWireProtocol::operationalALPN))
                .handshake(TcpSockets::connect("127.0.0.1", port));
        std::uint8_t byte = 0;
        return session->readSome(std::span(&byte, 1)) == 0;
    } catch (const SystemError&) {
        return true;
    }
}

class KavriEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto whisperCli = testing::builtWhisperCli();
        if (!whisperCli) GTEST_SKIP() << testing::whisperCliMissing;
        kavri = std::make_unique<KavriInstallation>(*whisperCli);
    }

    // A failed case shows what every program logged, whatever failed: a check, or the phone
    // throwing on a silent or closed link. Every event the app heard passed the router's own
    // admission, and the transport refused none of its own.
    void TearDown() override {
        if (!kavri) return;
        for (const auto& text : kavri->backendEventTexts) {
            EXPECT_TRUE(DesktopChannelChecks::isContentFreeEvent(text)) << text;
        }
        EXPECT_EQ(kavri->log("kavri-transport").find("that the app would refuse is not sent"),
                  std::string::npos);
        if (HasFailure()) std::cerr << kavri->logs();
    }

    // The entries of a folder (none when it is missing).
    static std::set<std::string> entriesOf(const fs::path& folder) {
        std::set<std::string> names;
        std::error_code failed;
        for (fs::directory_iterator entry(folder, failed);
             !failed && entry != fs::directory_iterator(); entry.increment(failed)) {
            names.insert(entry->path().filename().string());
        }
        return names;
    }

    // Nothing kept for the person is left: the listed State files, the stored operations and
    // the deletion's mark are gone.
    void expectPersonsDataGone() const {
        for (const auto name : PersonDataEraser::stateFiles()) {
            EXPECT_FALSE(fs::exists(kavri->layout.state / name)) << name;
        }
        EXPECT_TRUE(entriesOf(kavri->layout.sealedJobs).empty());
        EXPECT_FALSE(fs::exists(kavri->layout.root / PersonDataEraser::pendingFileName));
    }

    // Starts Kavri, starts the backend and pairs the phone through the script.
    void startPaired() {
        kavri->start();
        kavri->command("startBackend");
        ASSERT_TRUE(std::holds_alternative<DesktopPairingPaired>(kavri->pair(phone)))
            << kavri->logs();
        ASSERT_TRUE(phone.computer().has_value());
    }

    fs::path operationFolder(const TestPhoneOperation& operation) const {
        return kavri->layout.sealedJobs / operation.requestID();
    }

    // Hands the operation over on link and checks its result as the phone must; answers the
    // stage result and the result record (none, and a failed test, when no result came).
    std::optional<std::pair<Json, PrivateBetaEncryptedResult>> verifiedResult(
        TestPhoneLink& link, const TestPhoneOperation& operation) {
        const auto answer = link.handOver(operation);
        if (answer.kind() != Message::Case::desktopResult) {
            ADD_FAILURE() << "no result but " << static_cast<int>(answer.kind()) << "\n"
                          << kavri->logs();
            return std::nullopt;
        }
        const auto& result = answer.record<PrivateBetaEncryptedResult>();
        return std::pair(phone.openResult(operation, result), result);
    }

    // Acknowledges the result and checks the completion.
    void acknowledge(TestPhoneLink& link, const TestPhoneOperation& operation,
                     const PrivateBetaEncryptedResult& result) {
        const auto acknowledgement = phone.acknowledgement(operation, result.ciphertextSHA256());
        link.sendAcknowledgement(acknowledgement);
        const auto completion = link.receiveBeyondProgress(operation);
        ASSERT_EQ(completion.kind(), Message::Case::completion);
        EXPECT_NO_THROW(TestPhone::checkCompletion(
            completion.record<PrivateBetaOperationCompletion>(), acknowledgement));
    }

    // Starts paired with the person's key stored and the cloud backend selected, the stand-in
    // answering a verbose transcription (holding every request when hold is set).
    void startPairedForTheCloud(bool hold) {
        auto& service = cloudStandIn();
        service.answerWith(verboseTranscription);
        service.holdEvery(hold);
        kavri->cloudBase = service.base();
        startPaired();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(kavri->backendResult("storeOpenRouterKey", personKey), true);
        kavri->command("selectTranscriptionBackend", cloudBackend);
    }

    // The stand-in of the cloud service, made once; it outlives kavri (whose cloud program keeps
    // its connection alive, which the stand-in's stop would wait out).
    testing::CloudStandIn& cloudStandIn() {
        if (!cloudService) cloudService = std::make_unique<testing::CloudStandIn>();
        return *cloudService;
    }

    std::unique_ptr<testing::CloudStandIn> cloudService;
    std::unique_ptr<KavriInstallation> kavri;
    TestPhone phone;
};

TEST_F(KavriEndToEndTest, KavriStartsEveryServiceAndTheBackendStartsAndStopsAtRest) {
    kavri->start();
    std::set<std::string> running;
    for (const auto& [name, pid] : kavri->children()) running.insert(name);
    EXPECT_EQ(running, (std::set<std::string>{"kavri-cloud", "kavri-inference", "kavri-recordings",
                                              "kavri-transport"}));
    EXPECT_EQ(kavri->backendResult("startBackend"), Json());
    EXPECT_EQ(kavri->backendResult("backendAtRest"), true);
    EXPECT_EQ(kavri->backendResult("stopBackend"), Json());

    // A recording on the computer reaches the inference program once, and the computer is not
    // at rest while it lasts.
    EXPECT_EQ(kavri->backendResult("setRecordingActive", true), true);
    EXPECT_EQ(kavri->backendResult("backendAtRest"), false);
    EXPECT_EQ(kavri->backendResult("setRecordingActive", false), true);
    ASSERT_TRUE(kavri->awaitLog("kavri-inference", "the recording ended"));
    const auto inference = kavri->log("kavri-inference");
    EXPECT_EQ(inference.find("a recording began"), inference.rfind("a recording began"));
    EXPECT_EQ(kavri->backendResult("backendAtRest"), true);
}

TEST_F(KavriEndToEndTest, TheReadmesLinesPastedAsKavriStartsOpenThePairingWindow) {
    const std::string backend(DesktopChannel::backend);
    kavri->launch();
    kavri->paste({{{"channel", std::string(DesktopChannel::backendEvents)}, {"method", "listen"}},
                  {{"channel", backend}, {"method", "startBackend"}},
                  {{"channel", backend}, {"method", "openPairingWindow"}}});
    EXPECT_TRUE(kavri->backendEvent("backend_available")) << kavri->logs();
    EXPECT_TRUE(kavri->backendEvent("pair_window")) << kavri->logs();
}

TEST_F(KavriEndToEndTest, ARefusedListenKeepsTheEventsAndAClosedWindowIsNotReplayed) {
    const std::string events(DesktopChannel::backendEvents);
    kavri->start();
    // The listen is answered at once; the transport refuses its arguments on the stream.
    const auto refused = kavri->call(events, "listen", 1);
    EXPECT_EQ(refused, (Json{{"reply", events}, {"method", "listen"}, {"result", nullptr}}));
    EXPECT_EQ(kavri->channelError(events),
              (Json{{"code", "companion_invalid_request"},
                    {"message", "Backend events do not accept arguments."},
                    {"details", nullptr}}));
    kavri->command("startBackend");
    ASSERT_TRUE(kavri->backendEvent("backend_available"));
    kavri->command("openPairingWindow");
    ASSERT_TRUE(kavri->backendEvent("pair_window"));
    kavri->command("closePairingWindow");
    ASSERT_TRUE(kavri->backendEvent("backend_available"));

    // What a new listen replays: every event before the reply of a call made after it (the
    // transport sends its replay before it reads the call).
    const auto before = kavri->backendEventTexts.size();
    EXPECT_TRUE(kavri->call(events, "listen").contains("result"));
    kavri->command("backendAtRest");
    const std::vector<std::string> replayed(kavri->backendEventTexts.begin() + before,
                                            kavri->backendEventTexts.end());
    ASSERT_FALSE(replayed.empty());
    EXPECT_EQ(replayed.front(), R"({"state":"backend_available"})");
    EXPECT_EQ(std::ranges::count(replayed, std::string(R"({"state":"pair_window"})")), 0);
}

TEST_F(KavriEndToEndTest, AConfirmationAtThePairingWindowsEndPairsThePhoneAndTheAppAlikeOrNeither) {
    constexpr auto lifetime = std::chrono::milliseconds(400);
    kavri->environmentChanges["KAVRI_TEST_PAIRING_WINDOW"] = std::to_string(lifetime.count());
    kavri->start();
    // Opens a window once the last one has ended (its end may still be under way).
    const auto openWindow = [&] {
        const auto bound = KavriInstallation::Clock::now() + KavriInstallation::patience;
        while (!kavri->backend("openPairingWindow").contains("result")) {
            if (KavriInstallation::Clock::now() >= bound) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // ended on its timer
        }
        return true;
    };
    // Per trial, the digest of the phone's transcript once it heard "paired".
    std::vector<std::optional<std::string>> paired;
    constexpr int trials = 12;
    for (int trial = 0; trial < trials; ++trial) {
        ASSERT_TRUE(openWindow()) << kavri->logs();
        const auto endsAt = KavriInstallation::Clock::now() + lifetime;
        auto answer = std::async(std::launch::async, [&] {
            try {
                return std::holds_alternative<DesktopPairingPaired>(
                    phone.pair("127.0.0.1", kavri->pairingPort));
            } catch (const std::exception&) {
                return false;  // the connection ended without an answer
            }
        });
        // The person confirms (the code was shown long before) from 24 ms to 2 ms before the
        // window's end, one line and its reply at a time.
        std::this_thread::sleep_until(endsAt - std::chrono::milliseconds(24 - 2 * trial));
        kavri->backend("confirmCodesMatch");
        paired.push_back(answer.get() ? std::optional(phone.computer()->transcriptSHA256)
                                      : std::nullopt);
    }
    // The next window opens once the last one's end told the app what follows.
    ASSERT_TRUE(openWindow()) << kavri->logs();

    // Each window's events, from its "pair_window" to the next one's.
    std::vector<std::vector<std::string>> windows;
    for (const auto& text : kavri->backendEventTexts) {
        const auto event = Json::parse(text, nullptr, false);
        const auto state = event.is_object() ? event.value("state", "") : "";
        if (state == "pair_window") windows.emplace_back();
        if (!windows.empty()) windows.back().push_back(state);
    }
    ASSERT_EQ(windows.size(), static_cast<std::size_t>(trials + 1));
    std::optional<std::string> lastPaired;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const auto& heard = windows[static_cast<std::size_t>(trial)];
        const bool phonePaired = paired[static_cast<std::size_t>(trial)].has_value();
        const auto confirmed = std::ranges::find(heard, "confirmed");
        EXPECT_EQ(confirmed != heard.end(), phonePaired);
        // After a pairing "confirmed" stands; otherwise the app hears the state that follows.
        const auto told = confirmed != heard.end() ? confirmed : heard.begin();
        EXPECT_EQ(std::ranges::count(told, heard.end(), "idle"), phonePaired ? 0 : 1);
        if (phonePaired) lastPaired = paired[static_cast<std::size_t>(trial)];
    }
    // The computer keeps the phone of the last pairing its phone heard of, and no later one.
    const auto kept = PairedPhoneFile(kavri->layout.state).load();
    EXPECT_EQ(kept ? std::optional(kept->transcriptSHA256()) : std::nullopt, lastPaired);
}

TEST_F(KavriEndToEndTest, ThePairedPhoneGetsItsRecordingTranscribedByTheRealEngineAndClosesTheJob) {
    startPaired();
    ASSERT_FALSE(HasFatalFailure());
    kavri->command("selectTranscriptionBackend", localBackend);

    const auto operation = phone.seal(roadChunks);
    const auto link = kavri->connect(phone);
    const auto result = verifiedResult(*link, operation);
    ASSERT_TRUE(result);
    const auto& [stageResult, record] = *result;
    EXPECT_EQ(stageResult.at("requestId"), operation.requestID());
    ASSERT_FALSE(stageResult.at("segments").empty()) << stageResult.dump();
    // The stand-in model hears the same junk text in every piece of speech.
    EXPECT_EQ(stageResult.at("segments")[0].at("text"), "ab cd ef gh") << stageResult.dump();

    acknowledge(*link, operation, record);
    EXPECT_TRUE(testing::awaitRemoved(operationFolder(operation)));
    link->sendManifest(operation);
    EXPECT_EQ(failureOf(link->receive(operation)),
              PrivateBetaOperationFailureCode::conflictingDuplicate);

    // Another phone, unknown to this computer, is refused on the operation port.
    EXPECT_TRUE(linkRefuses(TestPhone("Stranger"), kavri->linkPort));
    EXPECT_EQ(kavri->backendResult("backendAtRest"), true);
    kavri->command("stopBackend");
}

TEST_F(KavriEndToEndTest, ThePersonsKeyTakesThePhonesRecordingThroughTheCloudProgram) {
    startPairedForTheCloud(false);
    ASSERT_FALSE(HasFatalFailure());
    auto& service = cloudStandIn();

    const auto operation = phone.seal(roadChunks);
    const auto link = kavri->connect(phone);
    const auto result = verifiedResult(*link, operation);
    ASSERT_TRUE(result);
    const auto& segments = result->first.at("segments");
    ASSERT_EQ(segments.size(), 1u) << result->first.dump();
    EXPECT_EQ(segments[0].at("text"), "Hello from the cloud.");
    const auto seen = service.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/v1/audio/transcriptions");
    EXPECT_EQ(seen[0].authorization, "Bearer " + personKey);
    acknowledge(*link, operation, result->second);
    EXPECT_TRUE(testing::awaitRemoved(operationFolder(operation)));
    EXPECT_EQ(kavri->backendResult("backendAtRest"), true);
}

// The interface stops reading kavri's output: a thousand replies fill it far beyond what the
// pipe and kavri's bound (made small) hold. A phone still pairs through a pairing window and has
// a recording transcribed, and when the interface reads again it hears every reply, the
// pairing's and the job's ends, and the backend's current state.
TEST_F(KavriEndToEndTest, AnInterfaceThatStopsReadingLeavesThePhonesPairingAndJobServed) {
    kavri->environmentChanges["KAVRI_TEST_OUTPUT_BOUND"] = "4096";
    kavri->start();
    kavri->command("startBackend");
    kavri->command("selectTranscriptionBackend", localBackend);
    const std::string backend(DesktopChannel::backend);
    const Json asked = {{"channel", std::string(DesktopChannel::window)},
                        {"method", "startsWithComputer"}};
    kavri->readOutput(false);
    kavri->paste(std::vector<Json>(1'000, asked));

    kavri->paste({{{"channel", backend}, {"method", "openPairingWindow"}}});
    // The window opens once kavri has read its line: until then the phone finds no port.
    auto paired = std::async(std::launch::async, [&] {
        const auto until = std::chrono::steady_clock::now() + KavriInstallation::patience;
        while (true) {
            try {
                return phone.pair("127.0.0.1", kavri->pairingPort);
            } catch (const SystemError&) {
                if (std::chrono::steady_clock::now() > until) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    });
    // The person confirms once the code shows; before, a confirmation is refused and changes
    // nothing. Unread, the code is seen nowhere but on the phone.
    const auto deadline = std::chrono::steady_clock::now() + KavriInstallation::patience;
    while (paired.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        kavri->paste({{{"channel", backend}, {"method", "confirmCodesMatch"}}});
    }
    ASSERT_EQ(paired.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_TRUE(std::holds_alternative<DesktopPairingPaired>(paired.get())) << kavri->logs();

    const auto operation = phone.seal(roadChunks);
    const auto link = kavri->connect(phone);
    const auto result = verifiedResult(*link, operation);
    ASSERT_TRUE(result);
    acknowledge(*link, operation, result->second);

    kavri->readOutput(true);
    const auto heard = kavri->linesBefore(backend, "backendAtRest");
    ASSERT_TRUE(heard) << kavri->logs();
    const auto replies = std::ranges::count_if(
        *heard, [](const Json& line) { return line.value("method", "") == "startsWithComputer"; });
    EXPECT_EQ(replies, 1'000);
    EXPECT_TRUE(kavri->backendEvent("confirmed"));
    EXPECT_TRUE(kavri->backendEvent("phone_job_ended"));
    std::optional<Json> activity;
    while ((activity = kavri->backendEvent("phone_activity")) &&
           activity->value("action", "") != "idle") {
    }
    EXPECT_TRUE(activity) << "the idle activity never came";
    EXPECT_TRUE(kavri->awaitLog("kavri", "the interface falls behind"));
}

// One service killed with SIGKILL while its part of a job runs.
class KavriEndToEndKillTest : public KavriEndToEndTest {
  protected:
    pid_t kill9(const std::string& service) {
        const auto running = kavri->children();
        const auto found = running.find(service);
        EXPECT_NE(found, running.end()) << service << " does not run";
        if (found == running.end()) return 0;
        EXPECT_EQ(::kill(found->second, SIGKILL), 0);
        return found->second;
    }

    // kavri started the service again, a second after it ended.
    void expectStartedAgain(const std::string& service, pid_t killed) {
        EXPECT_TRUE(kavri->awaitService(service, killed)) << kavri->logs();
        EXPECT_NE(kavri->log("kavri").find(service + " ended; it starts again in 1 s"),
                  std::string::npos)
            << kavri->log("kavri");
    }

    // Every visible file of the operation store and the recording store reads whole: a chunk
    // is the phone's sealed chunk, a result opens for the phone, JSON reads as JSON.
    void expectStoresReadWhole(const TestPhoneOperation& operation) {
        for (const auto& root : {kavri->layout.sealedJobs, kavri->layout.recordings}) {
            std::error_code failed;
            for (auto entry = fs::recursive_directory_iterator(root, failed);
                 entry != fs::recursive_directory_iterator(); ++entry) {
                const auto name = entry->path().filename().string();
                if (!entry->is_regular_file() || name.starts_with(".")) continue;
                std::ifstream file(entry->path(), std::ios::binary);
                const std::string bytes{std::istreambuf_iterator<char>(file), {}};
                if (const auto end = name.find(".chunk.sealed"); end != std::string::npos) {
                    const auto sealed =
                        operation.sealing.sealedChunk(std::stoll(name.substr(0, end)));
                    EXPECT_EQ(bytes, std::string(sealed.begin(), sealed.end())) << entry->path();
                } else if (name == "result.sealed") {
                    EXPECT_NO_THROW(phone.openResult(
                        operation, PrivateBetaEncryptedResult(Json::parse(bytes),
                                                              std::chrono::system_clock::now())))
                        << entry->path();
                } else if (name.ends_with(".json")) {
                    EXPECT_FALSE(Json::parse(bytes, nullptr, false).is_discarded())
                        << entry->path();
                }
            }
        }
    }

    // A phone asking again on a new connection gets the same result from the store; it then
    // acknowledges it and the backend comes to rest.
    void expectAnsweredAgainAndClosed(const TestPhoneOperation& operation,
                                      const PrivateBetaEncryptedResult& result) {
        const auto link = kavri->connectWhenListening(phone);
        link->requestResult(operation);
        const auto again = link->receiveBeyondProgress(operation);
        ASSERT_EQ(again.kind(), Message::Case::desktopResult) << kavri->logs();
        EXPECT_EQ(again.record<PrivateBetaEncryptedResult>().ciphertextSHA256(),
                  result.ciphertextSHA256());
        acknowledge(*link, operation, result);
        EXPECT_TRUE(testing::awaitRemoved(operationFolder(operation)));
        EXPECT_EQ(kavri->backendResult("backendAtRest"), true) << kavri->logs();
    }
};

TEST_F(KavriEndToEndKillTest, TheInferenceProgramKilledDuringTheEngineRunStillGivesOneResult) {
    startPaired();
    ASSERT_FALSE(HasFatalFailure());
    kavri->command("selectTranscriptionBackend", localBackend);
    const auto operation = phone.seal(roadChunks);
    const auto link = kavri->connect(phone);
    link->sendManifest(operation);
    const auto missing = link->receiveBeyondProgress(operation);
    ASSERT_EQ(missing.kind(), Message::Case::desktopMissingChunks);
    link->sendChunks(operation,
                     missing.record<PrivateBetaOperationMissingChunks>().missingSequences());

    const auto inference = kavri->children().at("kavri-inference");
    const auto engine = KavriInstallation::awaitChildOf(inference, "whisper-cli");
    ASSERT_TRUE(engine) << kavri->logs();
    ASSERT_EQ(kill9("kavri-inference"), inference);
    expectStartedAgain("kavri-inference", inference);

    const auto answer = link->receiveBeyondProgress(operation);
    ASSERT_EQ(answer.kind(), Message::Case::desktopResult) << kavri->logs();
    const auto& result = answer.record<PrivateBetaEncryptedResult>();
    EXPECT_FALSE(phone.openResult(operation, result).at("segments").empty());
    // The app heard the service come back.
    EXPECT_TRUE(kavri->backendEvent("backend_restored"));
    EXPECT_TRUE(KavriInstallation::awaitGone(*engine));
    expectStoresReadWhole(operation);
    expectAnsweredAgainAndClosed(operation, result);
}

TEST_F(KavriEndToEndKillTest,
       TheTransportProgramKilledWhileChunksStreamTakesTheRestAfterItsRestart) {
    startPaired();
    ASSERT_FALSE(HasFatalFailure());
    kavri->command("selectTranscriptionBackend", localBackend);
    const auto operation = phone.seal(roadChunks);
    auto link = kavri->connect(phone);
    link->sendManifest(operation);
    ASSERT_EQ(link->receiveBeyondProgress(operation).kind(), Message::Case::desktopMissingChunks);
    link->sendChunks(operation, {0, 1});
    const auto transport = kill9("kavri-transport");
    link->close();
    expectStartedAgain("kavri-transport", transport);
    expectStoresReadWhole(operation);

    link = kavri->connectWhenListening(phone);
    const auto result = verifiedResult(*link, operation);
    ASSERT_TRUE(result);
    expectStoresReadWhole(operation);
    expectAnsweredAgainAndClosed(operation, result->second);
}

TEST_F(KavriEndToEndKillTest, TheCloudProgramKilledWhileTheServiceHoldsItsAnswerEndsTheJobCleanly) {
    startPairedForTheCloud(true);
    ASSERT_FALSE(HasFatalFailure());
    auto& service = cloudStandIn();

    const auto operation = phone.seal(roadChunks);
    const auto link = kavri->connect(phone);
    auto answered = std::async(std::launch::async, [&] { return link->handOver(operation); });
    ASSERT_TRUE(service.awaitRequest());
    const auto cloud = kill9("kavri-cloud");
    // The held answer goes nowhere; later requests are answered at once.
    service.holdEvery(false);
    service.letOneAnswer();
    expectStartedAgain("kavri-cloud", cloud);

    const auto answer = answered.get();
    if (answer.kind() == Message::Case::failure) {
        // The phone reads a clean failure; nothing of the job is left running.
        EXPECT_EQ(kavri->backendResult("backendAtRest"), true) << kavri->logs();
        expectStoresReadWhole(operation);
        return;
    }
    ASSERT_EQ(answer.kind(), Message::Case::desktopResult) << kavri->logs();
    const auto& result = answer.record<PrivateBetaEncryptedResult>();
    EXPECT_EQ(phone.openResult(operation, result).at("segments")[0].at("text"),
              "Hello from the cloud.");
    expectStoresReadWhole(operation);
    expectAnsweredAgainAndClosed(operation, result);
}

TEST_F(KavriEndToEndKillTest, TheRecordingsProgramKilledDuringACopyCopiesTheRecordingOnceWhole) {
    const auto hold = kavri->scratch.path() / "hold-copy";
    std::ofstream(hold) << "held";
    kavri->copyHold = hold;
    startPaired();
    ASSERT_FALSE(HasFatalFailure());
    // The record names the request's recording: the phone seals it again once it knows that.
    auto operation = phone.seal(roadChunks, "copy_recording", std::chrono::hours(2), "{}");
    const std::string recordingID = operation.manifest.request().recordingID();
    const auto record = recordingtesting::renamedRecord(
        testing::testDataBytes("recordings/record-full.json"), recordingID);
    operation.sealing.recordPlaintext = record;
    operation.manifest = PrivateBetaAnalysisManifest(
        operation.sealing.manifestJson(),
        PrivateBetaOperationUTC::canonical(std::chrono::system_clock::now()));

    const auto link = kavri->connect(phone);
    auto answered = std::async(std::launch::async, [&] { return link->handOver(operation); });
    ASSERT_TRUE(kavri->awaitLog("kavri-recordings", "a copy is held after its first piece"))
        << kavri->logs();
    fs::remove(hold);
    const auto recordings = kill9("kavri-recordings");
    expectStartedAgain("kavri-recordings", recordings);

    const auto answer = answered.get();
    ASSERT_EQ(answer.kind(), Message::Case::desktopResult) << kavri->logs();
    const auto& result = answer.record<PrivateBetaEncryptedResult>();
    const Json receipt = phone.openResult(operation, result);
    EXPECT_EQ(receipt.at("version"), "kavri.recording-copy-receipt.v1") << receipt.dump();
    expectStoresReadWhole(operation);
    std::string audio;
    for (const auto& piece : operation.sealing.pcm) audio.append(piece.begin(), piece.end());
    std::ifstream copied(kavri->layout.recordings / recordingID / "audio.pcm", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), audio);
    std::ifstream kept(kavri->layout.recordings / recordingID / "record.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), record);
    expectAnsweredAgainAndClosed(operation, result);
}

TEST_F(KavriEndToEndTest, DeletingAllDataLeavesOnlyWhatStaysAndANewPhonePairsAfterwards) {
    startPaired();
    ASSERT_FALSE(HasFatalFailure());
    kavri->command("selectTranscriptionBackend", localBackend);
    const auto before = phone.computer()->tlsKeySHA256;
    const auto earlierPairing = phone.computer()->transcriptSHA256;
    // An operation half handed over, and the transcription's choice, are kept for the person.
    const auto operation = phone.seal(roadChunks);
    {
        const auto link = kavri->connect(phone);
        link->sendManifest(operation);
        ASSERT_EQ(link->receiveBeyondProgress(operation).kind(),
                  Message::Case::desktopMissingChunks);
        link->sendChunks(operation, {0});
    }
    ASSERT_TRUE(fs::exists(operationFolder(operation)));
    EXPECT_EQ(kavri->backendResult("storeOpenRouterKey", personKey), true);
    const auto logs = entriesOf(kavri->layout.root / "Logs");
    const auto models = entriesOf(kavri->layout.models);

    kavri->command("deleteAllData");
    expectPersonsDataGone();
    EXPECT_EQ(kavri->backendResult("openRouterKeyState"), "missing");
    EXPECT_TRUE(kavri->backendEvent("unpaired"));
    // What stays: the logs, the installed models and the programs.
    EXPECT_EQ(entriesOf(kavri->layout.root / "Logs"), logs);
    EXPECT_EQ(entriesOf(kavri->layout.models), models);
    EXPECT_TRUE(linkRefuses(phone, kavri->linkPort));

    // A new phone pairs with the installation's new keys, and its recording is transcribed.
    TestPhone next("Next phone");
    ASSERT_TRUE(std::holds_alternative<DesktopPairingPaired>(kavri->pair(next))) << kavri->logs();
    EXPECT_NE(next.computer()->tlsKeySHA256, before);
    // The replay ledger holds the new pairing alone.
    const auto ledger = testing::readStoreFile(kavri->layout.state / "pairing-replay.v1.json");
    EXPECT_NE(ledger.find(next.computer()->transcriptSHA256), std::string::npos) << ledger;
    EXPECT_EQ(ledger.find(earlierPairing), std::string::npos) << ledger;
    kavri->command("startBackend");
    EXPECT_TRUE(kavri->backendEvent("backend_available"));
    const auto link = kavri->connect(next);
    const auto again = next.seal(roadChunks);
    const auto answer = link->handOver(again);
    ASSERT_EQ(answer.kind(), Message::Case::desktopResult) << kavri->logs();
    EXPECT_FALSE(
        next.openResult(again, answer.record<PrivateBetaEncryptedResult>()).at("segments").empty());
    EXPECT_TRUE(kavri->backendEvent("phone_job_ended"));

    // The new pairing outlives a restart of the transport: the installation is still this one.
    const auto transport = kavri->children().at("kavri-transport");
    ASSERT_EQ(::kill(transport, SIGKILL), 0);
    ASSERT_TRUE(kavri->awaitService("kavri-transport", transport));
    EXPECT_NO_THROW(kavri->connectWhenListening(next));
    EXPECT_TRUE(PairedPhoneFile(kavri->layout.state).load().has_value());
}

TEST_F(KavriEndToEndTest, WhileAFailedDeletionIsUnfinishedEveryProgramRefusesWhatItWouldErase) {
    const auto failing = kavri->scratch.path() / "fail-deletion";
    testing::writeStoreFile(failing, "");
    kavri->environmentChanges["KAVRI_TEST_FAIL_DELETION"] = failing.string();
    kavri->start();
    const auto codeOf = [](const Json& reply) {
        return reply.contains("error") ? reply.at("error").value("code", "") : reply.dump();
    };
    const std::string rejected = "companion_command_rejected";
    EXPECT_EQ(codeOf(kavri->backend("deleteAllData")), rejected);
    ASSERT_TRUE(fs::exists(kavri->layout.root / PersonDataEraser::pendingFileName));

    // One call at a time, each answered before the next: what the transport, the cloud, the
    // inference and the recordings programs would keep is refused, each with its reason logged.
    EXPECT_EQ(codeOf(kavri->backend("startBackend")), rejected);
    EXPECT_EQ(codeOf(kavri->backend("openPairingWindow")), rejected);
    EXPECT_EQ(kavri->backend("storeOpenRouterKey", personKey).value("result", Json()), false);
    EXPECT_EQ(codeOf(kavri->backend("selectTranscriptionBackend", localBackend)), rejected);
    EXPECT_EQ(codeOf(kavri->backend("checkComputerScore")), "companion_backend_unavailable");
    const auto wav = kavri->scratch.path() / "import.wav";
    auto bytes = RecordingsExport::wavHeader(9'600);
    bytes.resize(bytes.size() + 9'600);
    testing::writeStoreFile(wav, std::string(bytes.begin(), bytes.end()));
    const Json import = {{"recordingId", std::string(32, 'a')}, {"path", wav.string()}};
    EXPECT_EQ(codeOf(kavri->call(std::string(DesktopChannel::recordings), "importFile", import)),
              "recordings_refused");
    const std::string reason = " not kept while a deletion of the person's data is unfinished";
    EXPECT_TRUE(kavri->awaitLog("kavri-cloud", "the OpenRouter key is" + reason));
    EXPECT_TRUE(kavri->awaitLog("kavri-inference",
                                std::string("backend ") + localBackend + " is" + reason));
    EXPECT_TRUE(kavri->awaitLog("kavri-inference", "the computer score is" + reason));
    EXPECT_TRUE(kavri->awaitLog("kavri-recordings", "an imported file is" + reason));

    // Once the deletion can complete, a request's try completes it, and the same calls keep
    // what they are given again.
    fs::remove(failing);
    kavri->command("openPairingWindow");
    expectPersonsDataGone();
    EXPECT_EQ(kavri->backendResult("openRouterKeyState"), "missing");
    EXPECT_EQ(kavri->backendResult("storeOpenRouterKey", personKey), true);
    kavri->command("selectTranscriptionBackend", localBackend);
    EXPECT_TRUE(kavri->call(std::string(DesktopChannel::recordings), "importFile", import)
                    .contains("result"))
        << kavri->logs();
}

TEST_F(KavriEndToEndKillTest, KilledHalfWayThroughDeletingAllDataTheNextStartFinishesIt) {
    kavri->stopDeletion = kavri->scratch.path() / "stop-deletion";
    testing::writeStoreFile(*kavri->stopDeletion, "");
    startPaired();
    ASSERT_FALSE(HasFatalFailure());
    const auto transport = kavri->children().at("kavri-transport");
    const auto operation = phone.seal(roadChunks);
    {
        const auto link = kavri->connect(phone);
        link->sendManifest(operation);
        ASSERT_EQ(link->receiveBeyondProgress(operation).kind(),
                  Message::Case::desktopMissingChunks);
    }

    // The transport ends after the State files went, with the installation's keys still there.
    EXPECT_FALSE(kavri->backend("deleteAllData").contains("result"));
    EXPECT_TRUE(KavriInstallation::awaitGone(transport));
    EXPECT_FALSE(PairedPhoneFile(kavri->layout.state).load().has_value());
    EXPECT_TRUE(fs::exists(kavri->layout.root / PersonDataEraser::pendingFileName));
    const auto secrets = kavri->layout.root / "Secrets";
    const auto item = TransportKeys::tlsAuthenticationItem();
    const auto tlsItem = lowerHex(reinterpret_cast<const std::uint8_t*>(item.data()), item.size());
    const auto halfWayKey = testing::readStoreFile(secrets / tlsItem);

    // Started again, it finishes the deletion before it serves.
    expectStartedAgain("kavri-transport", transport);
    EXPECT_TRUE(kavri->awaitLog("kavri-transport", "was left unfinished; it ends now"));
    EXPECT_TRUE(testing::awaitRemoved(kavri->layout.root / PersonDataEraser::pendingFileName));
    expectPersonsDataGone();
    // The installation's keys are made anew.
    EXPECT_NE(testing::readStoreFile(secrets / tlsItem), halfWayKey);
}

}  // namespace
}  // namespace kavri::kavriendtoendtest
