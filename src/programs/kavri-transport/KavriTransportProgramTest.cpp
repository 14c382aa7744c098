// Real processes: the built kavri-transport and the test client copied beside it as "kavri" (the
// app) and as "kavri-inference" (a stand-in service that runs the inference program's job
// handling with a stand-in engine), run with scratch data and runtime folders and loopback phone
// ports (the fetch test adds the built kavri-recordings). The app's calls go through the test
// client's relay mode; the phone is the test phone, over real TLS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/pairing/testing/PairingTestPhone.hpp"
#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaOperationFailure.hpp"
#include "backend/protocol/PrivateBetaOperationJobRequest.hpp"
#include "backend/protocol/PrivateBetaOperationMissingChunks.hpp"
#include "backend/protocol/PrivateBetaOperationResultRequest.hpp"
#include "backend/recordings/RecordingTestFixtures.hpp"
#include "channels/desktop/DesktopChannelChecks.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/TcpSockets.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/TestData.hpp"
#include "programs/kavri-transport/PairedPhoneFile.hpp"
#include "programs/kavri-transport/PersonDataEraser.hpp"
#include "programs/kavri-transport/TransportTLS.hpp"
#include "programs/testing/TestPhone.hpp"

namespace kavri::kavritransportprogramtest {
namespace {

namespace fs = std::filesystem;
using testing::ChildProgram;
using Message = PrivateBetaOperationWireMessage;
using Sequences = std::vector<std::int64_t>;

constexpr auto patience = std::chrono::seconds(30);
const std::string serving = "host: kavri-transport serves its endpoint kavri-transport.sock";
const std::string backend(DesktopChannel::backend);
const std::string backendEvents(DesktopChannel::backendEvents);
const std::string refusedEvent = "that the app would refuse is not sent";
const std::string alpn(CompanionPrivateBetaWireProtocol::operationalALPN);

// A port free a moment ago.
std::uint16_t freePort() {
    return TcpSockets::localPort(TcpSockets::listen("127.0.0.1", 0));
}

class App {
  public:
    App(const fs::path& program, const std::vector<std::string>& environment)
        : child_(program, {"relay", "kavri-transport"}, environment) {}

    std::string greeting() { return line().get<std::string>(); }
    // The answer line of one backend call.
    Json call(const std::string& method) {
        const std::string tag = std::to_string(++calls_);
        child_.writeLine(
            Json{{"tag", tag}, {"call", backend}, {"method", method}, {"arguments", nullptr}}
                .dump());
        for (;;) {
            Json printed = line();
            if (printed.is_null() || printed.value("tag", "") == tag) return printed;
        }
    }

    // Listens to the backend events; each is kept as it comes.
    void listen() { child_.writeLine(Json{{"listen", backendEvents}}.dump()); }
    // The next backend event (after those matched before) of the state whose fields include
    // fields; null when none came within the patience.
    Json event(const std::string& state, const Json& fields = Json::object()) {
        for (;;) {
            while (matched_ < events.size()) {
                if (matches(events[matched_++], state, fields)) return events[matched_ - 1];
            }
            if (line().is_null()) return nullptr;
        }
    }
    // Whether each wanted event (a state and fields, as above) comes within the patience, in
    // any order, after those matched before; the next event() looks on after the last of them.
    bool eventsInAnyOrder(std::vector<std::pair<std::string, Json>> wanted) {
        std::size_t from = matched_;
        std::size_t last = matched_;
        for (;;) {
            for (; from < events.size(); ++from) {
                const auto found =
                    std::find_if(wanted.begin(), wanted.end(), [&](const auto& each) {
                        return matches(events[from], each.first, each.second);
                    });
                if (found == wanted.end()) continue;
                wanted.erase(found);
                last = from + 1;
            }
            if (wanted.empty()) break;
            if (line().is_null()) return false;
        }
        matched_ = last;
        return true;
    }
    // Every backend event's text, as the transport sent it.
    std::vector<std::string> texts;
    std::vector<Json> events;

  private:
    static bool matches(const Json& event, const std::string& state, const Json& fields) {
        if (event.value("state", "") != state) return false;
        for (const auto& [key, value] : fields.items()) {
            if (!event.contains(key) || event.at(key) != value) return false;
        }
        return true;
    }
    Json line() {
        const auto printed = child_.outputLine(patience);
        EXPECT_TRUE(printed.has_value()) << child_.errors();
        Json read = printed ? Json::parse(*printed) : Json();
        if (read.is_object() && read.value("channel", "") == backendEvents &&
            read.contains("event") && read.at("event").is_string()) {
            texts.push_back(read.at("event").get<std::string>());
            events.push_back(Json::parse(texts.back()));
        }
        return read;
    }
    ChildProgram child_;
    int calls_ = 0;
    std::size_t matched_ = 0;
};

Sequences missingOf(const Message& message) {
    EXPECT_EQ(message.kind(), Message::Case::desktopMissingChunks);
    if (message.kind() != Message::Case::desktopMissingChunks) return {};
    return message.record<PrivateBetaOperationMissingChunks>().missingSequences();
}

PrivateBetaOperationFailureCode failureOf(const Message& message) {
    EXPECT_EQ(message.kind(), Message::Case::failure);
    if (message.kind() != Message::Case::failure)
        return PrivateBetaOperationFailureCode::processingFailed;
    return message.record<PrivateBetaOperationFailure>().code();
}

// The phone's refresh, which the link answers in turn, after whatever it had to send before.
Message refresh() {
    using Refresh = PrivateBetaPairingRefreshPayload;
    const Json payload = {{"version", std::string(Refresh::version)},
                          {"frameType", std::string(Refresh::requestFrameType)}};
    return Message(Message::Case::mobileRefresh, Refresh(payload, Refresh::requestFrameType));
}

PrivateBetaEncryptedResult resultOfAnswer(const Message& message) {
    if (message.kind() != Message::Case::desktopResult)
        throw std::runtime_error("the computer answered no result");
    return message.record<PrivateBetaEncryptedResult>();
}

// The operation sealed again for another recording (and, when given, another record).
void reseal(testing::TestPhoneOperation& operation, const std::string& recordingID,
            std::optional<std::string> record = std::nullopt) {
    operation.sealing.request["recordingId"] = recordingID;
    if (record) operation.sealing.recordPlaintext = *record;
    operation.manifest = PrivateBetaAnalysisManifest(
        operation.sealing.manifestJson(),
        PrivateBetaOperationUTC::canonical(std::chrono::system_clock::now()));
}

// A copy of a new recording of chunkCount phone chunks, with the full recording record renamed
// for it.
testing::TestPhoneOperation sealedCopy(const testing::TestPhone& phone, std::int64_t chunkCount) {
    auto copy = phone.seal(chunkCount, "copy_recording", std::chrono::hours(2), "{}");
    const std::string recordingID = copy.manifest.request().recordingID();
    reseal(copy, recordingID,
           recordingtesting::renamedRecord(testing::testDataBytes("recordings/record-full.json"),
                                           recordingID));
    return copy;
}

std::string fetchRequest(std::optional<std::int64_t> firstChunk) {
    return Json{{"version", "kavri.recording-fetch.v2"},
                {"firstChunk", firstChunk ? Json(*firstChunk) : Json(nullptr)}}
        .dump();
}

// How often part occurs in text.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// How many jobs the stand-in service began.
std::size_t jobsBegun(ChildProgram& standIn) {
    return occurrences(standIn.errors(), ": begins");
}

class KavriTransportProgramTest : public ::testing::Test {
  protected:
    KavriTransportProgramTest() {
        const auto built = ownProgramFolder();
        fs::copy_file(built / "kavri-transport", programs.path() / "kavri-transport");
        fs::copy_file(built / "kavri-test-client", programs.path() / "kavri");
        fs::copy_file(built / "kavri-test-client", programs.path() / "kavri-inference");
        fs::create_directory(home.path() / "runtime");
        fs::permissions(home.path() / "runtime", fs::perms::owner_all);
    }

    std::vector<std::string> environment(
        std::optional<std::string> boot = std::nullopt,
        std::optional<std::string> clockShift = std::nullopt) const {
        return ChildProgram::environmentWith({
            {"KAVRI_TEST_BOOT_ID", boot},
            {"KAVRI_TEST_CLOCK_SHIFT", clockShift},
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
            {"KAVRI_PARENT_PID", std::nullopt},
            {"KAVRI_TEST_PHONE_ADDRESS", "127.0.0.1"},
            {"KAVRI_TEST_PAIRING_PORT", std::to_string(pairingPort)},
            {"KAVRI_TEST_LINK_PORT", std::to_string(linkPort)},
            {"KAVRI_TEST_STOP_DELETION_BEGUN", stopDeletionBegun},
            {"KAVRI_TEST_FAIL_DELETION", failDeletion},
            {"KAVRI_TEST_STOP_KEY_WRITE", stopKeyWrite},
            {"KAVRI_TEST_FAIL_KEY_WRITE", failKeyWrite},
            {"KAVRI_TEST_LINK_STALL", linkStall},
        });
    }

    std::unique_ptr<TLSSession> connectPhone(std::uint16_t port,
                                             const std::optional<TLSCertificate>& certificate,
                                             std::optional<std::string> protocol) {
        return TLSEndpoint::client(certificate, std::move(protocol))
            .handshake(TcpSockets::connect("127.0.0.1", port));
    }

    // The transport, serving its endpoint; after a new boot when boot names it, its check-in's
    // wall clock moved forward by clockShift seconds when given.
    std::unique_ptr<ChildProgram> startTransport(
        std::optional<std::string> boot = std::nullopt,
        std::optional<std::string> clockShift = std::nullopt) {
        auto transport = std::make_unique<ChildProgram>(
            programs.path() / "kavri-transport", std::vector<std::string>{},
            environment(std::move(boot), std::move(clockShift)));
        EXPECT_TRUE(transport->awaitError(serving, patience)) << transport->errors();
        return transport;
    }

    // The stand-in inference service, told how to run (see the test client's inference mode).
    std::unique_ptr<ChildProgram> startStandIn(const std::vector<std::string>& runs = {}) {
        std::vector<std::string> arguments{"inference"};
        arguments.insert(arguments.end(), runs.begin(), runs.end());
        auto standIn = std::make_unique<ChildProgram>(programs.path() / "kavri-inference",
                                                      arguments, environment());
        EXPECT_TRUE(standIn->awaitError("serves its endpoint kavri-inference.sock", patience))
            << standIn->errors();
        return standIn;
    }

    // The built recordings program, serving its endpoint (a deletion clears its recordings
    // first).
    std::unique_ptr<ChildProgram> startRecordings() {
        fs::copy_file(ownProgramFolder() / "kavri-recordings",
                      programs.path() / "kavri-recordings");
        auto recordings = std::make_unique<ChildProgram>(programs.path() / "kavri-recordings",
                                                         std::vector<std::string>{}, environment());
        EXPECT_TRUE(recordings->awaitError("serves its endpoint kavri-recordings.sock", patience))
            << recordings->errors();
        return recordings;
    }

    // Has the transport's deletions fail while the file answered exists (it does now).
    fs::path failDeletions() {
        const fs::path failing = home.path() / "fail-deletion";
        failDeletion = failing.string();
        testing::writeStoreFile(failing, "");
        return failing;
    }
    // The app, listening to the backend events, pairs the phone and then fails to delete.
    void pairAndFailToDelete(App& app, testing::TestPhone& phone) {
        ASSERT_EQ(app.greeting(), "connected");
        app.listen();
        pair(app, phone);
        EXPECT_FALSE(app.call("deleteAllData").contains("result"));
    }

    // The app opens a window, the phone pairs while the app confirms the code.
    void pair(App& app, testing::TestPhone& phone) {
        ASSERT_TRUE(app.call("openPairingWindow").contains("result"));
        auto paired =
            std::async(std::launch::async, [&] { return phone.pair("127.0.0.1", pairingPort); });
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!app.call("confirmCodesMatch").contains("result") &&
               std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_TRUE(std::holds_alternative<DesktopPairingPaired>(paired.get()));
        ASSERT_TRUE(phone.computer().has_value());
    }

    // A new app connection to a (new) transport, which starts the backend.
    std::unique_ptr<App> startBackend() {
        auto app = std::make_unique<App>(programs.path() / "kavri", environment());
        EXPECT_EQ(app->greeting(), "connected");
        const auto started = app->call("startBackend");
        EXPECT_TRUE(started.contains("result")) << started.dump();
        return app;
    }

    fs::path operationFolder(const testing::TestPhoneOperation& operation) const {
        return home.path() / "data" / "kavri" / "SealedJobs" / operation.requestID();
    }

    // The chunks of the operation the store does not hold.
    Sequences chunksNotStored(const testing::TestPhoneOperation& operation) const {
        Sequences missing;
        for (std::int64_t sequence = 0; sequence < operation.chunkCount(); ++sequence) {
            if (!fs::exists(operationFolder(operation) /
                            PrivateBetaPersistentOperationStore::chunkFileName(sequence)))
                missing.push_back(sequence);
        }
        return missing;
    }

    struct Running {
        std::unique_ptr<ChildProgram> transport;
        std::unique_ptr<ChildProgram> standIn;
    };
    // The transport (in the boot named) and the stand-in service, the phone paired and the
    // backend started.
    Running pairedBackend(testing::TestPhone& phone, std::optional<std::string> boot = std::nullopt,
                          const std::vector<std::string>& standInRuns = {}) {
        Running running{startTransport(std::move(boot)), startStandIn(standInRuns)};
        App app(programs.path() / "kavri", environment());
        EXPECT_EQ(app.greeting(), "connected");
        pair(app, phone);
        EXPECT_TRUE(app.call("startBackend").contains("result"));
        return running;
    }

    // Hands the operation over and kills the transport once its job reports its first step.
    void killOnceItsJobRuns(std::unique_ptr<ChildProgram>& transport, testing::TestPhone& phone,
                            const testing::TestPhoneOperation& operation) {
        const auto link = phone.connect("127.0.0.1", linkPort);
        link->sendManifest(operation);
        link->sendChunks(operation, missingOf(link->receive(operation)));
        expectStep(phone, operation, link->receive(operation), 1);
        kill(transport);
    }

    // The stand-in engine's step reported to the phone with its line, out of the job's own
    // total, though the link had heard no total before.
    static void expectStep(const testing::TestPhone& phone,
                           const testing::TestPhoneOperation& operation, const Message& heard,
                           std::int64_t step) {
        ASSERT_EQ(heard.kind(), Message::Case::desktopProgress);
        const auto& report = heard.record<PrivateBetaOperationProgress>();
        ASSERT_TRUE(report.progress().has_value());
        EXPECT_EQ(report.progress()->completed(), step);
        EXPECT_EQ(report.progress()->total(), 3);
        EXPECT_THAT(phone.openLines(operation, report).dump(), ::testing::HasSubstr("Hej"));
    }

    // Hands the first chunks over (the manifest sent again shows them stored), streams more and
    // kills the transport.
    void handOverAndKill(std::unique_ptr<ChildProgram>& transport, testing::TestPhone& phone,
                         const testing::TestPhoneOperation& operation, std::int64_t first,
                         const Sequences& streamed) {
        const auto link = phone.connect("127.0.0.1", linkPort);
        link->sendManifest(operation);
        EXPECT_EQ(missingOf(link->receive(operation)), range(0, operation.chunkCount()));
        link->sendChunks(operation, range(0, first));
        link->sendManifest(operation);
        EXPECT_EQ(missingOf(link->receive(operation)), range(first, operation.chunkCount()));
        link->sendChunks(operation, streamed);
        kill(transport);
    }

    // Hands the operation over on the link, keeping the chunks the computer asked for, and
    // answers its result, which the phone checked and opened.
    static PrivateBetaEncryptedResult resultOf(testing::TestPhone& phone,
                                               testing::TestPhoneLink& link,
                                               const testing::TestPhoneOperation& operation,
                                               Sequences& asked) {
        link.sendManifest(operation);
        asked = missingOf(link.receive(operation));
        link.sendChunks(operation, asked);
        const auto answer = link.receiveBeyondProgress(operation);
        if (answer.kind() != Message::Case::desktopResult)
            throw std::runtime_error("the computer answered no result");
        const auto& result = answer.record<PrivateBetaEncryptedResult>();
        EXPECT_EQ(phone.openResult(operation, result).at("segments").size(), 1u);
        return result;
    }

    // Hands both operations over on the link: the first runs (its report heard), the second
    // waits for its turn behind it on the stand-in service.
    static void oneRunsOneWaits(testing::TestPhoneLink& link, ChildProgram& standIn,
                                const testing::TestPhoneOperation& running,
                                const testing::TestPhoneOperation& waiting) {
        link.sendManifest(running);
        link.sendChunks(running, missingOf(link.receive(running)));
        EXPECT_EQ(link.receive(running).kind(), Message::Case::desktopProgress);
        link.sendManifest(waiting);
        link.sendChunks(waiting, missingOf(link.receiveBeyondProgress(waiting)));
        EXPECT_TRUE(standIn.awaitError(shortForm(waiting) + ": waits for its turn", patience))
            << standIn.errors();
    }

    static void ask(testing::TestPhoneLink& link, Message::Case kind,
                    const testing::TestPhoneOperation& operation) {
        link.send(Message(kind, PrivateBetaOperationJobRequest(operation.requestID())));
    }

    // The answer to the phone's withdrawal of the operation: whether its job had started.
    static bool withdraw(testing::TestPhoneLink& link,
                         const testing::TestPhoneOperation& operation) {
        ask(link, Message::Case::mobileWithdraw, operation);
        const auto answer = link.receiveBeyondProgress(operation);
        if (answer.kind() != Message::Case::desktopWithdrawn)
            throw std::runtime_error("the withdrawal was not answered");
        const auto& withdrawn = answer.record<PrivateBetaOperationWithdrawn>();
        EXPECT_EQ(withdrawn.requestID(), operation.requestID());
        return withdrawn.started();
    }

    // How the services' log lines name the operation.
    static std::string shortForm(const testing::TestPhoneOperation& operation) {
        return operation.requestID().substr(0, 8);
    }

    static void kill(std::unique_ptr<ChildProgram>& program) {
        ::kill(program->pid(), SIGKILL);
        EXPECT_EQ(program->exitStatus(patience), std::optional<int>(-1));
        program.reset();
    }

    static Sequences range(std::int64_t from, std::int64_t to) {
        Sequences sequences;
        for (std::int64_t sequence = from; sequence < to; ++sequence) sequences.push_back(sequence);
        return sequences;
    }

    testing::ScratchFolder programs;
    testing::ScratchFolder home;
    std::uint16_t pairingPort = freePort();
    std::uint16_t linkPort = freePort();
    // The file whose presence ends the transport once a deletion is marked pending.
    std::optional<std::string> stopDeletionBegun;
    // The file whose presence fails the transport's deletions.
    std::optional<std::string> failDeletion;
    // The files whose presence ends, or fails, a write of the computer's keys.
    std::optional<std::string> stopKeyWrite;
    std::optional<std::string> failKeyWrite;
    // How long (in milliseconds) a phone may read nothing while messages wait for it.
    std::optional<std::string> linkStall;
};

TEST_F(KavriTransportProgramTest, TheAppOpensAWindowThePhonePairsAndReachesOnlyThePinnedLink) {
    ChildProgram transport(programs.path() / "kavri-transport", {}, environment());
    ASSERT_TRUE(transport.awaitError(serving, patience)) << transport.errors();
    App app(programs.path() / "kavri", environment());
    ASSERT_EQ(app.greeting(), "connected");

    EXPECT_TRUE(app.call("openPairingWindow").contains("result"));
    const testing::PairingTestPhone phone;
    const auto certificate = TLSCertificate::selfSigned(phone.tls, "Test phone");
    const auto session = connectPhone(pairingPort, certificate, std::nullopt);
    auto paired = std::async(std::launch::async, [&] {
        return phone.pair(*session, session->localLeafSHA256(), session->peerLeafSHA256());
    });
    // The person confirms once the code is shown: until then the call is refused.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!app.call("confirmCodesMatch").contains("result") &&
           std::chrono::steady_clock::now() < deadline) {
    }
    const auto [last, digest] = paired.get();
    ASSERT_TRUE(std::holds_alternative<DesktopPairingPaired>(last));
    const auto kept = PairedPhoneFile(home.path() / "data" / "kavri" / "State").load();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->transcriptSHA256(), digest);

    const auto started = app.call("startBackend");
    EXPECT_TRUE(started.contains("result")) << started.dump() << transport.errors();
    const auto link = connectPhone(linkPort, certificate, alpn);
    EXPECT_EQ(link->peerKeySHA256(), kept->desktopTLSKeySHA256());
    const auto stranger = TLSCertificate::selfSigned(P256PrivateKey::generate(), "Other");
    try {
        const auto refused = connectPhone(linkPort, stranger, alpn);
        std::uint8_t byte = 0;
        EXPECT_EQ(refused->readSome(std::span(&byte, 1)), 0u);
    } catch (const SystemError&) {
    }
    EXPECT_TRUE(app.call("stopBackend").contains("result"));
}

TEST_F(KavriTransportProgramTest,
       KilledAsADeletionBeginsTheNextStartFinishesItAndTheOldPhoneIsRefused) {
    stopDeletionBegun = (home.path() / "stop-deletion").string();
    testing::writeStoreFile(*stopDeletionBegun, "");
    auto transport = startTransport();
    const auto recordings = startRecordings();
    testing::TestPhone phone;
    const auto data = home.path() / "data" / "kavri";
    std::optional<testing::TestPhoneOperation> operation;
    {
        App app(programs.path() / "kavri", environment());
        ASSERT_EQ(app.greeting(), "connected");
        pair(app, phone);
        ASSERT_TRUE(app.call("startBackend").contains("result"));
        operation = phone.seal(2);
        const auto link = phone.connect("127.0.0.1", linkPort);
        link->sendManifest(*operation);
        ASSERT_EQ(link->receive(*operation).kind(), Message::Case::desktopMissingChunks);

        // The transport ends as soon as the deletion is marked: nothing else has changed.
        EXPECT_FALSE(app.call("deleteAllData").contains("result"));
        EXPECT_EQ(transport->exitStatus(patience), std::optional<int>(9)) << transport->errors();
    }
    EXPECT_TRUE(fs::exists(data / PersonDataEraser::pendingFileName));
    EXPECT_TRUE(PairedPhoneFile(data / "State").load().has_value());
    EXPECT_TRUE(fs::exists(operationFolder(*operation)));

    // Started again, it finishes the deletion, the phone's pairing with it, before it serves.
    stopDeletionBegun.reset();
    transport = startTransport();
    EXPECT_THAT(transport->errors(), ::testing::HasSubstr("was left unfinished; it ends now"));
    EXPECT_FALSE(fs::exists(data / PersonDataEraser::pendingFileName));
    for (const auto name : PersonDataEraser::stateFiles()) {
        EXPECT_FALSE(fs::exists(data / "State" / name)) << name;
    }
    EXPECT_TRUE(fs::is_empty(data / "SealedJobs"));
    const auto app = startBackend();
    // The old phone's key no longer passes the link's handshake: the link ends before a word.
    const bool refused = [&] {
        try {
            const auto session = connectPhone(linkPort, phone.certificate(), alpn);
            session->setReadDeadline(std::chrono::steady_clock::now() + patience);
            std::uint8_t byte = 0;
            return session->readSome(std::span(&byte, 1)) == 0;
        } catch (const SystemError& error) {
            return error.errorNumber() != ETIMEDOUT;
        }
    }();
    EXPECT_TRUE(refused);
}

TEST_F(KavriTransportProgramTest, ADeletionThatFailsKeepsPairingShutUntilATryCompletesIt) {
    const auto failing = failDeletions();
    auto transport = startTransport();
    const auto recordings = startRecordings();
    const auto data = home.path() / "data" / "kavri";
    const auto pairingListens = [&] {
        try {
            TcpSockets::connect("127.0.0.1", pairingPort);
            return true;
        } catch (const SystemError&) {
            return false;
        }
    };
    testing::TestPhone phone;
    {
        App app(programs.path() / "kavri", environment());
        pairAndFailToDelete(app, phone);
        EXPECT_FALSE(app.event("backend_unavailable", {{"reason", "link_start"}}).is_null());
        // Nothing new is kept while the deletion's mark stands: no window, no backend.
        EXPECT_FALSE(app.call("openPairingWindow").contains("result"));
        EXPECT_FALSE(pairingListens());
        EXPECT_FALSE(app.call("startBackend").contains("result"));
    }
    EXPECT_TRUE(fs::exists(data / PersonDataEraser::pendingFileName));

    // A start that cannot finish the deletion serves on, tells the app and still keeps nothing.
    kill(transport);
    transport = startTransport();
    EXPECT_THAT(transport->errors(), ::testing::HasSubstr("could not be finished"));
    App app(programs.path() / "kavri", environment());
    ASSERT_EQ(app.greeting(), "connected");
    app.listen();
    EXPECT_FALSE(app.event("backend_unavailable", {{"reason", "link_start"}}).is_null());
    EXPECT_FALSE(app.call("openPairingWindow").contains("result"));
    EXPECT_FALSE(pairingListens());

    // Once the deletion can complete, the next request's try completes it and the window opens.
    fs::remove(failing);
    EXPECT_TRUE(app.call("openPairingWindow").contains("result")) << transport->errors();
    EXPECT_TRUE(pairingListens());
    EXPECT_FALSE(fs::exists(data / PersonDataEraser::pendingFileName));
    EXPECT_FALSE(PairedPhoneFile(data / "State").load().has_value());
    EXPECT_FALSE(app.event("pair_window").is_null());
}

TEST_F(KavriTransportProgramTest, AFailingDeletionTriedAgainTellsTheAppAndTheServicesOnce) {
    failDeletions();
    const auto transport = startTransport();
    const auto standIn = startStandIn();
    const auto recordings = startRecordings();
    testing::TestPhone phone;
    App app(programs.path() / "kavri", environment());
    pairAndFailToDelete(app, phone);
    EXPECT_FALSE(app.event("unpaired").is_null());
    const std::string forgetting = "test: asked to forget the paired phone";
    EXPECT_TRUE(standIn->awaitError(forgetting, patience)) << standIn->errors();

    // Tried again on its own, after a second and then two: the phone was forgotten at the first
    // try, so the later ones tell nobody anything.
    const auto tries = [&] { return occurrences(transport->errors(), "was made to fail"); };
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (tries() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the retries' own waits
    }
    ASSERT_GE(tries(), 3u) << transport->errors();
    // Whatever the tries told came before the answer of a call made after them.
    EXPECT_TRUE(app.call("backendAtRest").contains("result"));
    EXPECT_EQ(
        std::ranges::count_if(
            app.events, [](const Json& event) { return event.value("state", "") == "unpaired"; }),
        1);
    EXPECT_EQ(occurrences(standIn->errors(), forgetting), 1u);
}

TEST_F(KavriTransportProgramTest, ADeletionWhoseNewKeysFailStaysMarkedUntilATryMakesThem) {
    const fs::path failing = home.path() / "fail-key-write";
    failKeyWrite = failing.string();
    auto transport = startTransport();
    const auto recordings = startRecordings();
    const auto mark = home.path() / "data" / "kavri" / PersonDataEraser::pendingFileName;
    testing::TestPhone phone;
    {
        App app(programs.path() / "kavri", environment());
        ASSERT_EQ(app.greeting(), "connected");
        // Everything is erased, but the new keys cannot be written: the deletion is unfinished.
        testing::writeStoreFile(failing, "");
        EXPECT_FALSE(app.call("deleteAllData").contains("result"));
        EXPECT_TRUE(fs::exists(mark));
        EXPECT_FALSE(app.call("openPairingWindow").contains("result"));

        // Once the keys can be written, a try on its own completes the deletion; a phone pairs
        // with the keys it made.
        fs::remove(failing);
        EXPECT_TRUE(testing::awaitRemoved(mark, patience)) << transport->errors();
        app.call("closePairingWindow");  // a window opened against the refusal above
        pair(app, phone);
    }

    // Started again, the computer still holds the keys the phone paired with.
    kill(transport);
    transport = startTransport();
    const auto app = startBackend();
    const auto operation = phone.seal(2);
    const auto link = phone.connect("127.0.0.1", linkPort);
    link->sendManifest(operation);
    EXPECT_EQ(link->receive(operation).kind(), Message::Case::desktopMissingChunks);
}

TEST_F(KavriTransportProgramTest, KilledWhileADeletionWritesTheNewKeysTheNextStartCompletesIt) {
    const fs::path stop = home.path() / "stop-key-write";
    stopKeyWrite = stop.string();
    auto transport = startTransport();
    const auto recordings = startRecordings();
    const auto data = home.path() / "data" / "kavri";
    {
        App app(programs.path() / "kavri", environment());
        ASSERT_EQ(app.greeting(), "connected");
        testing::writeStoreFile(stop, "");
        EXPECT_FALSE(app.call("deleteAllData").contains("result"));
        EXPECT_EQ(transport->exitStatus(patience), std::optional<int>(9)) << transport->errors();
    }
    EXPECT_TRUE(fs::exists(data / PersonDataEraser::pendingFileName))
        << "the deletion is not complete before its keys are written";

    transport = startTransport();
    EXPECT_THAT(transport->errors(), ::testing::HasSubstr("was left unfinished; it ends now"));
    EXPECT_FALSE(fs::exists(data / PersonDataEraser::pendingFileName));
    const auto app = startBackend();
}

// The phone's operations through the stand-in service, with restarts: real processes that take
// seconds, run as a long suite of their own.
class KavriTransportOperationLongTest : public KavriTransportProgramTest {};

TEST_F(KavriTransportOperationLongTest,
       AWholeOperationRunsOnceOnTheServiceAndClosesOnTheAcknowledgement) {
    const auto transport = startTransport();
    const auto standIn = startStandIn();
    App app(programs.path() / "kavri", environment());
    ASSERT_EQ(app.greeting(), "connected");
    testing::TestPhone phone;
    pair(app, phone);
    ASSERT_TRUE(app.call("startBackend").contains("result"));

    const auto operation = phone.seal(3);
    const auto link = phone.connect("127.0.0.1", linkPort);
    link->sendManifest(operation);
    EXPECT_EQ(missingOf(link->receive(operation)), (Sequences{0, 1, 2}));
    // The manifest again, as after a reconnection: only what is still missing is asked for.
    link->sendChunks(operation, {1});
    link->sendManifest(operation);
    EXPECT_EQ(missingOf(link->receive(operation)), (Sequences{0, 2}));
    link->sendChunks(operation, {0, 2});

    std::vector<PrivateBetaOperationProgress> progress;
    const auto answer = link->receiveBeyondProgress(operation, &progress);
    ASSERT_EQ(answer.kind(), Message::Case::desktopResult) << transport->errors();
    // The engine's half-way report came with its line, sealed for the phone under the count
    // of units done.
    const auto withLines = std::ranges::find_if(
        progress, [](const auto& report) { return report.linesCiphertext().has_value(); });
    ASSERT_NE(withLines, progress.end());
    EXPECT_EQ(withLines->progress()->completed(), 1);
    EXPECT_THAT(phone.openLines(operation, *withLines).dump(), ::testing::HasSubstr("Hej"));
    const auto& result = answer.record<PrivateBetaEncryptedResult>();
    const Json stageResult = phone.openResult(operation, result);
    EXPECT_EQ(stageResult.at("requestId"), operation.requestID());
    ASSERT_EQ(stageResult.at("segments").size(), 1u);
    EXPECT_EQ(stageResult.at("segments")[0].at("text"), "Hej");
    // The phone's checks refuse a result that differs in any bound field.
    const std::vector<std::pair<std::string, std::string>> spoiled = {
        {"recipientDeviceKeyId", std::string(64, 'e')},
        {"aeadAadSha256", std::string(64, 'e')},
        {"recordSignature", base64Encode(P256PrivateKey::generate().signatureDER(
                                PrivateBetaOperationCrypto::resultRecordSignatureMessage(result)))},
    };
    for (const auto& [key, value] : spoiled) {
        Json changed = result.json();
        changed[key] = value;
        EXPECT_THROW(phone.openResult(operation, PrivateBetaEncryptedResult(
                                                     changed, std::chrono::system_clock::now())),
                     testing::TestPhoneRefusal)
            << key;
    }

    // An acknowledgement of another result deletes nothing.
    link->sendAcknowledgement(phone.acknowledgement(operation, std::string(64, 'f')));
    EXPECT_EQ(failureOf(link->receive(operation)), PrivateBetaOperationFailureCode::resultRejected);
    EXPECT_TRUE(fs::exists(operationFolder(operation)));

    // The phone's own acknowledgement closes the operation: the completion quotes its digest.
    EXPECT_NO_THROW(phone.acknowledge(*link, operation, result));
    EXPECT_TRUE(testing::awaitRemoved(operationFolder(operation)));

    // The sealed request cannot be handed over again; the service ran it once.
    link->sendManifest(operation);
    EXPECT_EQ(failureOf(link->receive(operation)),
              PrivateBetaOperationFailureCode::conflictingDuplicate);
    EXPECT_EQ(jobsBegun(*standIn), 1u);
    EXPECT_TRUE(app.call("stopBackend").contains("result"));
}

TEST_F(KavriTransportOperationLongTest, TheServicesFailureReachesThePhoneAndDeletesNothing) {
    testing::TestPhone phone;
    const auto running = pairedBackend(phone, std::nullopt, {"not_enough_memory"});
    const auto operation = phone.seal(2);
    const auto link = phone.connect("127.0.0.1", linkPort);
    EXPECT_EQ(failureOf(link->handOver(operation)),
              PrivateBetaOperationFailureCode::notEnoughMemory);
    EXPECT_TRUE(chunksNotStored(operation).empty());
    EXPECT_EQ(jobsBegun(*running.standIn), 1u);

    // A copy goes to the recordings program, which does not run here: once its chunks and its
    // recording record are stored, the phone hears that its job failed.
    const auto copy = phone.seal(2, "copy_recording", std::chrono::hours(2), R"({"title":"x"})");
    const auto heard = link->handOver(copy);
    EXPECT_EQ(failureOf(heard), PrivateBetaOperationFailureCode::processingFailed);
    EXPECT_TRUE(fs::exists(operationFolder(copy) / "recording-record.sealed"));
}

TEST_F(KavriTransportOperationLongTest, AManifestSentAgainOnANewLinkWhileItsJobRunsStartsNoOther) {
    testing::TestPhone phone;
    const auto gate = home.path() / "gate";
    const auto running = pairedBackend(phone, std::nullopt, {"hold", gate.string()});
    const auto operation = phone.seal(2);
    {
        const auto link = phone.connect("127.0.0.1", linkPort);
        link->sendManifest(operation);
        link->sendChunks(operation, missingOf(link->receive(operation)));
        // The job runs: its first report arrives, then the phone's connection drops.
        EXPECT_EQ(link->receive(operation).kind(), Message::Case::desktopProgress);
    }

    const auto link = phone.connect("127.0.0.1", linkPort);
    link->sendManifest(operation);
    // The running job takes the new link as its listener; then it may finish.
    ASSERT_TRUE(running.standIn->awaitError("asked again while held", patience));
    testing::writeStoreFile(gate, "");
    const auto answer = link->receiveBeyondProgress(operation);
    ASSERT_EQ(answer.kind(), Message::Case::desktopResult);
    const auto& result = answer.record<PrivateBetaEncryptedResult>();
    EXPECT_NO_THROW(phone.openResult(operation, result));
    EXPECT_NO_THROW(phone.acknowledge(*link, operation, result));
    EXPECT_EQ(jobsBegun(*running.standIn), 1u);
}

TEST_F(KavriTransportOperationLongTest, KilledWhileItsJobRunsTheJobEndsOnceForTheNextTransport) {
    testing::TestPhone phone;
    const auto gate = home.path() / "gate";
    auto [transport, standIn] = pairedBackend(phone, std::nullopt, {"hold", gate.string()});
    const auto operation = phone.seal(2);
    killOnceItsJobRuns(transport, phone, operation);

    transport = startTransport();
    const auto app = startBackend();
    const auto link = phone.connect("127.0.0.1", linkPort);
    link->sendManifest(operation);
    ASSERT_TRUE(standIn->awaitError("asked again while held", patience));
    testing::writeStoreFile(gate, "");
    // The job's next step reaches the phone on the next transport with the job's own total.
    expectStep(phone, operation, link->receive(operation), 2);
    const auto answer = link->receiveBeyondProgress(operation);
    ASSERT_EQ(answer.kind(), Message::Case::desktopResult);
    EXPECT_NO_THROW(
        phone.acknowledge(*link, operation, answer.record<PrivateBetaEncryptedResult>()));
    EXPECT_EQ(jobsBegun(*standIn), 1u);
}

TEST_F(KavriTransportOperationLongTest, KilledWhileChunksStreamItAsksOnlyForTheStillMissingOnes) {
    testing::TestPhone phone;
    auto [transport, standIn] = pairedBackend(phone);
    const auto operation = phone.seal(40);
    handOverAndKill(transport, phone, operation, 20, range(20, 30));

    transport = startTransport();
    const auto notStored = chunksNotStored(operation);
    auto app = startBackend();
    Sequences asked;
    const auto result = resultOf(phone, *phone.connect("127.0.0.1", linkPort), operation, asked);
    EXPECT_EQ(asked, notStored);
    EXPECT_TRUE(std::ranges::includes(asked, range(30, 40)));

    // Killed again before the phone acknowledged: the computer answers from the store.
    kill(transport);
    transport = startTransport();
    app = startBackend();
    const auto link = phone.connect("127.0.0.1", linkPort);
    // Asked by the manifest or by a result request, it sends the same result.
    link->sendManifest(operation);
    link->requestResult(operation);
    for (int asked = 0; asked < 2; ++asked) {
        const auto again = link->receive(operation);
        ASSERT_EQ(again.kind(), Message::Case::desktopResult);
        EXPECT_EQ(again.record<PrivateBetaEncryptedResult>(), result);
    }
    EXPECT_NO_THROW(phone.acknowledge(*link, operation, result));
    EXPECT_TRUE(testing::awaitRemoved(operationFolder(operation)));
    EXPECT_EQ(jobsBegun(*standIn), 1u);
}

TEST_F(KavriTransportOperationLongTest,
       AfterANewBootTheUnfinishedOperationIsGoneAndHandedOverAgain) {
    testing::TestPhone phone;
    auto [transport, standIn] = pairedBackend(phone, "first boot");
    const auto operation = phone.seal(6);
    handOverAndKill(transport, phone, operation, 3, {});

    // Stored operations cannot be proven intact across a boot: the launch removes them, and the
    // record names the new boot.
    transport = startTransport("second boot");
    EXPECT_FALSE(fs::exists(operationFolder(operation)));
    const auto continuity = Json::parse(testing::readStoreFile(
        home.path() / "data" / "kavri" / "State" / "operation-continuity.v2.json"));
    EXPECT_EQ(continuity.at("bootIdentity"), "second boot");
    // The pairing outlives the boot: the phone hands the whole operation over again.
    const auto app = startBackend();
    const auto link = phone.connect("127.0.0.1", linkPort);
    Sequences asked;
    const auto result = resultOf(phone, *link, operation, asked);
    EXPECT_EQ(asked, range(0, 6));
    EXPECT_NO_THROW(phone.acknowledge(*link, operation, result));
    EXPECT_TRUE(testing::awaitRemoved(operationFolder(operation)));
    EXPECT_EQ(jobsBegun(*standIn), 1u);
}

// Every event the app heard passes the router's own admission, and the transport refused none.
void expectAdmitted(const App& app, ChildProgram& transport) {
    EXPECT_FALSE(app.texts.empty());
    for (const auto& text : app.texts) {
        EXPECT_TRUE(DesktopChannelChecks::isContentFreeEvent(text)) << text;
    }
    EXPECT_EQ(transport.errors().find(refusedEvent), std::string::npos) << transport.errors();
}

TEST_F(KavriTransportOperationLongTest, TheAppSeesTheJobsUnitsAndItsEndAndMayStopTheNextOne) {
    testing::TestPhone phone;
    const auto gate = home.path() / "gate";
    const auto transport = startTransport();
    const auto standIn = startStandIn({"hold", gate.string()});
    App app(programs.path() / "kavri", environment());
    ASSERT_EQ(app.greeting(), "connected");
    app.listen();
    pair(app, phone);
    ASSERT_TRUE(app.call("startBackend").contains("result"));
    // The check-in's standing changes with the pairing; the backend's state is heard once the
    // pairing's window has ended, which may be before or after the backend started.
    EXPECT_TRUE(app.eventsInAnyOrder({{"backend_available", Json::object()},
                                      {"phone_check_in", {{"standing", "waits_for_phone"}}}}))
        << ::testing::PrintToString(app.texts) << transport->errors();
    EXPECT_EQ(app.call("stopPhoneJob").value("error", Json()).value("code", ""),
              "companion_command_rejected");

    // The whole job: its units while it runs, then the result sent.
    const auto link = phone.connect("127.0.0.1", linkPort);
    const auto operation = phone.seal(2);
    link->sendManifest(operation);
    link->sendChunks(operation, missingOf(link->receive(operation)));
    EXPECT_EQ(link->receive(operation).kind(), Message::Case::desktopProgress);
    EXPECT_FALSE(app.event("phone_check_in", {{"standing", "in_touch"}}).is_null());
    const std::string recording = operation.manifest.request().recordingID();
    EXPECT_FALSE(app.event("phone_activity", {{"action", "transcribe"},
                                              {"recording", recording},
                                              {"done", 1},
                                              {"of", 3},
                                              {"contact", true}})
                     .is_null());
    testing::writeStoreFile(gate, "");
    const auto answer = link->receiveBeyondProgress(operation);
    ASSERT_EQ(answer.kind(), Message::Case::desktopResult);
    EXPECT_FALSE(
        app.event("phone_job_ended", {{"recording", recording}, {"outcome", "sent"}}).is_null());
    EXPECT_NO_THROW(
        phone.acknowledge(*link, operation, answer.record<PrivateBetaEncryptedResult>()));

    // The next job is stopped by the person while it runs: the phone hears "cancelled".
    fs::remove(gate);
    const auto next = phone.seal(2);
    link->sendManifest(next);
    link->sendChunks(next, missingOf(link->receive(next)));
    EXPECT_EQ(link->receive(next).kind(), Message::Case::desktopProgress);
    EXPECT_TRUE(app.call("stopPhoneJob").contains("result"));
    EXPECT_EQ(failureOf(link->receiveBeyondProgress(next)),
              PrivateBetaOperationFailureCode::cancelled);
    EXPECT_FALSE(app.event("phone_job_ended", {{"outcome", "stopped"}}).is_null());
    EXPECT_FALSE(app.event("phone_activity", {{"action", "idle"}}).is_null());
    EXPECT_FALSE(app.call("stopPhoneJob").contains("result"));
    EXPECT_EQ(jobsBegun(*standIn), 2u);

    link->close();
    EXPECT_FALSE(app.event("phone_activity", {{"contact", false}}).is_null());
    EXPECT_TRUE(app.call("stopBackend").contains("result"));
    EXPECT_FALSE(app.event("backend_unavailable").is_null());
    expectAdmitted(app, *transport);
}

TEST_F(KavriTransportOperationLongTest,
       AJobSealedWhileNoTransportRanEndsForTheAppOnItsAcknowledgement) {
    testing::TestPhone phone;
    const auto gate = home.path() / "gate";
    auto [transport, standIn] = pairedBackend(phone, std::nullopt, {"hold", gate.string()});
    const auto operation = phone.seal(2);
    killOnceItsJobRuns(transport, phone, operation);
    // The job ends, its result sealed, while no transport hears of it.
    testing::writeStoreFile(gate, "");
    ASSERT_TRUE(standIn->awaitError(": done in", patience)) << standIn->errors();

    transport = startTransport();
    App app(programs.path() / "kavri", environment());
    ASSERT_EQ(app.greeting(), "connected");
    app.listen();
    ASSERT_TRUE(app.call("startBackend").contains("result"));
    const auto link = phone.connect("127.0.0.1", linkPort);
    link->requestResult(operation);
    const auto result = resultOfAnswer(link->receive(operation));
    EXPECT_NO_THROW(phone.acknowledge(*link, operation, result));
    EXPECT_FALSE(
        app.event("phone_job_ended", {{"action", "transcribe"},
                                      {"recording", operation.manifest.request().recordingID()},
                                      {"outcome", "sent"}})
            .is_null());
    EXPECT_EQ(jobsBegun(*standIn), 1u);
    expectAdmitted(app, *transport);
}

TEST_F(KavriTransportOperationLongTest, ThePhonesCheckInOutlivesARestartAndAgesWithItsTimeAway) {
    testing::TestPhone phone;
    auto [transport, standIn] = pairedBackend(phone, "first boot");
    {
        const auto link = phone.connect("127.0.0.1", linkPort);
        const auto operation = phone.seal(1);
        link->sendManifest(operation);  // a contact
        EXPECT_EQ(link->receive(operation).kind(), Message::Case::desktopMissingChunks);
    }
    const auto standingAfter = [&](const std::string& boot, std::optional<std::string> shift) {
        kill(transport);
        transport = startTransport(boot, std::move(shift));
        App app(programs.path() / "kavri", environment());
        EXPECT_EQ(app.greeting(), "connected");
        app.listen();
        const Json told = app.event("phone_check_in");
        expectAdmitted(app, *transport);
        return told.is_null() ? std::string() : told.at("standing").get<std::string>();
    };
    // Restarted in the same boot: the phone was just in touch.
    EXPECT_EQ(standingAfter("first boot", std::nullopt), "in_touch");
    // After a new boot only the wall clock counts: five days away, then a week.
    EXPECT_EQ(standingAfter("second boot", "432000"), "connect_soon");
    EXPECT_EQ(standingAfter("third boot", "604800"), "waits_for_phone");
}

TEST_F(KavriTransportOperationLongTest, AFetchOfAStoredRecordingSendsEveryChunkBeforeItsResult) {
    fs::copy_file(ownProgramFolder() / "kavri-recordings", programs.path() / "kavri-recordings");
    testing::TestPhone phone;
    const auto running = pairedBackend(phone);
    ChildProgram recordings(programs.path() / "kavri-recordings", {}, environment());
    ASSERT_TRUE(recordings.awaitError("serves its endpoint kavri-recordings.sock", patience))
        << recordings.errors();
    const auto link = phone.connect("127.0.0.1", linkPort);

    // A recording of 64 phone chunks (1,024,000 bytes) is kept: the fetch sends two chunks.
    auto copy = sealedCopy(phone, 64);
    const std::string recordingID = copy.manifest.request().recordingID();
    const auto copied = resultOfAnswer(link->handOver(copy));
    EXPECT_NO_THROW(phone.acknowledge(*link, copy, copied));

    auto first =
        phone.seal(0, "fetch_recording", std::chrono::hours(2), fetchRequest(std::nullopt));
    reseal(first, recordingID);
    const auto answered = link->handOver(first);
    const Json listing = phone.openResult(first, resultOfAnswer(answered));
    ASSERT_EQ(listing.at("recording").size(), 2u) << listing.dump();
    EXPECT_NO_THROW(phone.acknowledge(*link, first, resultOfAnswer(answered)));

    auto later = phone.seal(0, "fetch_recording", std::chrono::hours(2), fetchRequest(0));
    reseal(later, recordingID);
    link->sendManifest(later);
    const auto missing = link->receive(later);
    ASSERT_EQ(missing.kind(), Message::Case::desktopMissingChunks);
    link->sendRecordingRecord(later);
    std::vector<PrivateBetaFetchedChunk> chunks;
    const auto result = resultOfAnswer(link->receiveBeyondChunks(later, chunks));
    const Json sealed = phone.openResult(later, result);
    ASSERT_EQ(chunks.size(), 2u);
    std::vector<std::uint8_t> audio;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].sequence(), static_cast<std::int64_t>(i));
        const auto pcm = phone.openFetchedChunk(later, sealed, chunks[i]);
        EXPECT_EQ(operationrecord::sha256Hex(pcm), listing.at("recording")[i].at("sha256"));
        audio.insert(audio.end(), pcm.begin(), pcm.end());
    }
    std::vector<std::uint8_t> kept;
    for (const auto& piece : copy.sealing.pcm) kept.insert(kept.end(), piece.begin(), piece.end());
    EXPECT_EQ(audio, kept);
    // Asked again, the computer sends the same chunks and result from its store.
    link->requestResult(later);
    std::vector<PrivateBetaFetchedChunk> again;
    EXPECT_EQ(resultOfAnswer(link->receiveBeyondChunks(later, again)), result);
    EXPECT_EQ(again, chunks);
    // With a chunk's file gone the phone hears "storage_failed", and no chunk before it.
    fs::remove(operationFolder(later) /
               PrivateBetaPersistentOperationStore::fetchedChunkFileName(1));
    link->requestResult(later);
    EXPECT_EQ(failureOf(link->receive(later)), PrivateBetaOperationFailureCode::storageFailed);
    EXPECT_NO_THROW(phone.acknowledge(*link, later, result));

    // A phone that asks for the result right after its pieces hears each chunk and the result
    // once: the next thing after them is the completion of its acknowledgement.
    auto asking = phone.seal(0, "fetch_recording", std::chrono::hours(2), fetchRequest(0));
    reseal(asking, recordingID);
    link->sendManifest(asking);
    ASSERT_EQ(link->receive(asking).kind(), Message::Case::desktopMissingChunks);
    link->sendRecordingRecord(asking);
    link->requestResult(asking);
    std::vector<PrivateBetaFetchedChunk> once;
    const auto answer = resultOfAnswer(link->receiveBeyondChunks(asking, once));
    ASSERT_EQ(once.size(), 2u);
    EXPECT_EQ(once[0].sequence(), 0);
    EXPECT_EQ(once[1].sequence(), 1);
    EXPECT_NO_THROW(phone.acknowledge(*link, asking, answer));
}

TEST_F(KavriTransportOperationLongTest, AWithdrawalOfARunningCopyOnALaterLinkLeavesItToFinish) {
    fs::copy_file(ownProgramFolder() / "kavri-recordings", programs.path() / "kavri-recordings");
    testing::TestPhone phone;
    const auto running = pairedBackend(phone);
    const auto gate = home.path() / "copy-gate";
    auto withGate = environment();
    withGate.push_back("KAVRI_TEST_COPY_GATE=" + gate.string());
    ChildProgram recordings(programs.path() / "kavri-recordings", {}, withGate);
    ASSERT_TRUE(recordings.awaitError("serves its endpoint kavri-recordings.sock", patience))
        << recordings.errors();

    auto copy = sealedCopy(phone, 3);
    const auto link = phone.connect("127.0.0.1", linkPort);
    link->sendManifest(copy);
    link->sendChunks(copy, missingOf(link->receive(copy)));
    link->sendRecordingRecord(copy);
    ASSERT_TRUE(recordings.awaitError("a copy waits at its gate", patience)) << recordings.errors();

    // The copy has begun: withdrawn on another link, it is not taken back.
    EXPECT_TRUE(withdraw(*phone.connect("127.0.0.1", linkPort), copy));
    testing::writeStoreFile(gate, "");
    const auto result = resultOfAnswer(link->receiveBeyondProgress(copy));
    EXPECT_EQ(phone.openResult(copy, result).at("version"), "kavri.recording-copy-receipt.v1");
    EXPECT_NO_THROW(phone.acknowledge(*link, copy, result));
}

TEST_F(KavriTransportOperationLongTest, AWaitingJobWithdrawnHearsOneAnswerThoughItsJobEndsLater) {
    testing::TestPhone phone;
    const auto gate = home.path() / "gate";
    const auto running = pairedBackend(phone, std::nullopt, {"hold", gate.string()});
    const auto first = phone.seal(2);
    const auto waiting = phone.seal(2);
    const auto link = phone.connect("127.0.0.1", linkPort);
    oneRunsOneWaits(*link, *running.standIn, first, waiting);
    EXPECT_FALSE(withdraw(*link, waiting));
    EXPECT_FALSE(fs::exists(operationFolder(waiting)));

    // The first job ends; then the withdrawn one ends on its service ("cancelled"), and the
    // transport tells the phone nothing more of it: the next thing heard answers a refresh.
    testing::writeStoreFile(gate, "");
    const auto result = resultOfAnswer(link->receiveBeyondProgress(first));
    ASSERT_TRUE(running.standIn->awaitError(shortForm(waiting) + ": stopped after", patience))
        << running.standIn->errors();
    ASSERT_TRUE(running.transport->awaitError("a withdrawn job ended", patience))
        << running.transport->errors();
    link->send(refresh());
    EXPECT_EQ(link->receiveBeyondProgress(first).kind(), Message::Case::desktopRefresh);
    EXPECT_NO_THROW(phone.acknowledge(*link, first, result));
}

TEST_F(KavriTransportOperationLongTest, KilledWhileJobsRunTheNextLinkPausesAndWithdrawsThem) {
    testing::TestPhone phone;
    const auto gate = home.path() / "gate";
    auto [transport, standIn] = pairedBackend(phone, std::nullopt, {"hold", gate.string()});
    const auto first = phone.seal(2);
    const auto waiting = phone.seal(2);
    oneRunsOneWaits(*phone.connect("127.0.0.1", linkPort), *standIn, first, waiting);
    kill(transport);

    // No link of the new transport handed them over: their stored operations name the service.
    transport = startTransport();
    const auto app = startBackend();
    const auto link = phone.connect("127.0.0.1", linkPort);
    ask(*link, Message::Case::mobilePause, first);
    EXPECT_TRUE(standIn->awaitError(shortForm(first) + ": paused by the phone", patience))
        << standIn->errors();
    ask(*link, Message::Case::mobileResume, first);
    EXPECT_TRUE(standIn->awaitError(shortForm(first) + ": resumed by the phone", patience))
        << standIn->errors();
    EXPECT_TRUE(withdraw(*link, first));
    EXPECT_FALSE(withdraw(*link, waiting));
    EXPECT_FALSE(fs::exists(operationFolder(waiting)));

    // The first job finishes, its result kept for the phone; the withdrawn one never runs.
    testing::writeStoreFile(gate, "");
    ASSERT_TRUE(standIn->awaitError(shortForm(waiting) + ": stopped after", patience))
        << standIn->errors();
    link->requestResult(first);
    EXPECT_NO_THROW(phone.acknowledge(*link, first, resultOfAnswer(link->receive(first))));
    EXPECT_EQ(standIn->errors().find(shortForm(waiting) + ": done in"), std::string::npos);
}

TEST_F(KavriTransportOperationLongTest, KilledAfterSealingThenBootedAnewItSendsTheSameResult) {
    testing::TestPhone phone;
    auto [transport, standIn] = pairedBackend(phone, "first boot");
    const auto operation = phone.seal(3);
    PrivateBetaEncryptedResult result = [&] {
        const auto link = phone.connect("127.0.0.1", linkPort);
        return resultOfAnswer(link->handOver(operation));
    }();
    kill(transport);
    // Writes of state files ended by a kill before their rename leave temporary files.
    const auto state = home.path() / "data" / "kavri" / "State";
    const std::vector<fs::path> leftovers = {state / ".paired-phone.v1.json.Ab12Cd",
                                             state / ".operation-continuity.v2.json.x1Y2z3"};
    for (const auto& leftover : leftovers) testing::writeStoreFile(leftover, "{");

    // The answered operation outlives the new boot's launch sweep, its result unchanged.
    transport = startTransport("second boot");
    for (const auto& leftover : leftovers) EXPECT_FALSE(fs::exists(leftover)) << leftover;
    ASSERT_TRUE(fs::exists(operationFolder(operation) / "result.sealed"));
    EXPECT_EQ(chunksNotStored(operation), range(0, 3)) << "the phone's chunks go";
    const auto app = startBackend();
    const auto link = phone.connect("127.0.0.1", linkPort);
    link->requestResult(operation);
    link->sendManifest(operation);
    for (int asked = 0; asked < 2; ++asked) {
        const auto again = link->receive(operation);
        ASSERT_EQ(again.kind(), Message::Case::desktopResult) << transport->errors();
        EXPECT_EQ(again.record<PrivateBetaEncryptedResult>().json().dump(), result.json().dump());
    }
    EXPECT_NO_THROW(phone.openResult(operation, result));
    EXPECT_NO_THROW(phone.acknowledge(*link, operation, result));
    EXPECT_TRUE(testing::awaitRemoved(operationFolder(operation)));
    EXPECT_EQ(jobsBegun(*standIn), 1u);
}

TEST_F(KavriTransportOperationLongTest, EveryMessageIsAnsweredAtOnce) {
    testing::TestPhone phone;
    const auto running = pairedBackend(phone);
    const auto link = phone.connect("127.0.0.1", linkPort);
    // Answered with nothing more sent: a message left unanswered fails the receive's own bound
    // (no speed is asserted, which a loaded machine could not keep).
    const auto answeredAtOnce = [&](const testing::TestPhoneOperation& operation) {
        return link->receive(operation);
    };
    const auto unknown = phone.seal(2);
    link->sendChunks(unknown, {0});
    const auto chunkRefused = answeredAtOnce(unknown);
    EXPECT_EQ(failureOf(chunkRefused), PrivateBetaOperationFailureCode::invalidMessage);
    EXPECT_EQ(chunkRefused.record<PrivateBetaOperationFailure>().requestID(), unknown.requestID());
    link->requestResult(unknown);
    EXPECT_EQ(failureOf(answeredAtOnce(unknown)), PrivateBetaOperationFailureCode::invalidMessage);
    // A request past its own expiry is refused as expired; the link serves on.
    const auto now = std::chrono::system_clock::now();
    link->send(Message(
        Message::Case::mobileResultRequest,
        PrivateBetaOperationResultRequest(
            unknown.requestID(), unknown.manifest.manifestSHA256(), now - std::chrono::minutes(2),
            now - std::chrono::minutes(1), now - std::chrono::minutes(2))));
    const auto expired = answeredAtOnce(unknown);
    EXPECT_EQ(failureOf(expired), PrivateBetaOperationFailureCode::expired);
    EXPECT_EQ(expired.record<PrivateBetaOperationFailure>().requestID(), unknown.requestID());

    // The acknowledgement sent again after its completion gets the completion again.
    const auto operation = phone.seal(2);
    const auto result = resultOfAnswer(link->handOver(operation));
    const auto acknowledgement = phone.acknowledgement(operation, result.ciphertextSHA256());
    link->sendAcknowledgement(acknowledgement);
    ASSERT_EQ(link->receiveBeyondProgress(operation).kind(), Message::Case::completion);
    ASSERT_TRUE(testing::awaitRemoved(operationFolder(operation)));
    link->sendAcknowledgement(acknowledgement);
    const auto again = answeredAtOnce(operation);
    ASSERT_EQ(again.kind(), Message::Case::completion);
    EXPECT_NO_THROW(testing::TestPhone::checkCompletion(
        again.record<PrivateBetaOperationCompletion>(), acknowledgement));
    // One of another result is not closed by it.
    link->sendAcknowledgement(phone.acknowledgement(operation, std::string(64, 'f')));
    EXPECT_EQ(failureOf(answeredAtOnce(operation)),
              PrivateBetaOperationFailureCode::invalidMessage);
}

// A phone that stops reading in the middle of a large fetch holds up nothing but its own link:
// meanwhile another link of the same phone copies a recording, runs a transcription and fetches
// with pauses, and the app's calls are answered, all before the stalled link's end; that link
// ends once the stall limit has passed, logged once.
TEST_F(KavriTransportOperationLongTest, APhoneThatStopsReadingAFetchHoldsUpNothingButItsLink) {
    const std::string stalled = "link: the phone read nothing for 20000 ms";
    linkStall = "20000";
    testing::TestPhone phone;
    const auto running = pairedBackend(phone);
    const auto recordings = startRecordings();
    App app(programs.path() / "kavri", environment());
    ASSERT_EQ(app.greeting(), "connected");
    const auto first = phone.connect("127.0.0.1", linkPort);

    // A recording of 512 phone chunks (8,192,000 bytes) is kept: a fetch sends nine chunks.
    auto copy = sealedCopy(phone, 512);
    const std::string recordingID = copy.manifest.request().recordingID();
    EXPECT_NO_THROW(phone.acknowledge(*first, copy, resultOfAnswer(first->handOver(copy))));
    const auto fetch = [&] {
        auto operation = phone.seal(0, "fetch_recording", std::chrono::hours(2), fetchRequest(0));
        reseal(operation, recordingID);
        return operation;
    };

    // The stalling phone reads its first chunk and nothing more, with little room to take more.
    const auto stalling = phone.connect("127.0.0.1", linkPort, 256 * 1024);
    const auto fetched = fetch();
    stalling->sendManifest(fetched);
    ASSERT_EQ(stalling->receive(fetched).kind(), Message::Case::desktopMissingChunks);
    stalling->sendRecordingRecord(fetched);
    ASSERT_EQ(stalling->receiveBeyondProgress(fetched).kind(), Message::Case::desktopChunk);

    // Meanwhile the same phone copies a short recording and transcribes on its first link.
    const auto shortCopy = sealedCopy(phone, 5);
    EXPECT_NO_THROW(
        phone.acknowledge(*first, shortCopy, resultOfAnswer(first->handOver(shortCopy))));
    const auto transcription = phone.seal(2);
    const auto transcript = resultOfAnswer(first->handOver(transcription));
    EXPECT_EQ(phone.openResult(transcription, transcript).at("segments").size(), 1u);

    // A phone that pauses in the middle of a fetch and reads again gets every chunk once, in order.
    const auto pausing = phone.connect("127.0.0.1", linkPort, 256 * 1024);
    const auto again = fetch();
    pausing->sendManifest(again);
    ASSERT_EQ(pausing->receive(again).kind(), Message::Case::desktopMissingChunks);
    pausing->sendRecordingRecord(again);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the computer's side fills meanwhile
    std::vector<PrivateBetaFetchedChunk> chunks;
    const auto result = resultOfAnswer(pausing->receiveBeyondChunks(again, chunks));
    const Json listing = phone.openResult(again, result);
    ASSERT_EQ(chunks.size(), 9u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].sequence(), static_cast<std::int64_t>(i));
        EXPECT_NO_THROW(phone.openFetchedChunk(again, listing, chunks[i]));
    }

    // The app's call waits on no phone.
    EXPECT_TRUE(app.call("forgetPairedPhone").contains("result"));
    EXPECT_EQ(occurrences(running.transport->errors(), stalled), 0u)
        << "the stall limit passed before the other link and the app were served";

    // The stalled link ends once the limit has passed, logged once; the phone reads what the
    // computer had sent before, then the end.
    EXPECT_TRUE(running.transport->awaitError(stalled, patience + std::chrono::seconds(20)))
        << running.transport->errors();
    std::vector<PrivateBetaFetchedChunk> beforeTheEnd;
    EXPECT_ANY_THROW(stalling->receiveBeyondChunks(fetched, beforeTheEnd));
    EXPECT_LT(beforeTheEnd.size(), 9u);
    EXPECT_EQ(occurrences(running.transport->errors(), stalled), 1u);
}

}  // namespace
}  // namespace kavri::kavritransportprogramtest
