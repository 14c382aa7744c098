// Real processes end to end: Kavri installed in scratch folders (KavriInstallation), kavri
// starting every service, this test playing the person on kavri's script and the phone on the
// loopback phone ports.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"
#include "backend/protocol/PrivateBetaEncryptedResult.hpp"
#include "backend/protocol/PrivateBetaOperationFailure.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/TcpSockets.hpp"
#include "programs/kavri-cloud/testing/CloudStandIn.hpp"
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
        const char* folder = std::getenv("KAVRI_WHISPER_CLI_DIR");
        if (folder == nullptr) {
            GTEST_SKIP() << "KAVRI_WHISPER_CLI_DIR is not set: scripts/install-engines builds "
                            "whisper-cli and scripts/test names its folder";
        }
        kavri = std::make_unique<KavriInstallation>(fs::path(folder));
    }

    // Starts Kavri, starts the backend and pairs the phone through the script.
    void startPaired() {
        kavri->start();
        ASSERT_TRUE(kavri->backendResult("startBackend"));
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
}

TEST_F(KavriEndToEndTest, ThePairedPhoneGetsItsRecordingTranscribedByTheRealEngineAndClosesTheJob) {
    startPaired();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(kavri->backendResult("selectTranscriptionBackend", localBackend));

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
    EXPECT_FALSE(fs::exists(operationFolder(operation)));
    link->sendManifest(operation);
    EXPECT_EQ(failureOf(link->receive(operation)),
              PrivateBetaOperationFailureCode::conflictingDuplicate);

    // Another phone, unknown to this computer, is refused on the operation port.
    EXPECT_TRUE(linkRefuses(TestPhone("Stranger"), kavri->linkPort));
    EXPECT_EQ(kavri->backendResult("backendAtRest"), true);
    EXPECT_TRUE(kavri->backendResult("stopBackend"));
}

TEST_F(KavriEndToEndTest, ThePersonsKeyTakesThePhonesRecordingThroughTheCloudProgram) {
    testing::CloudStandIn service;
    service.answerWith(verboseTranscription);
    kavri->cloudBase = service.base();
    startPaired();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(kavri->backendResult("storeOpenRouterKey", personKey), true);
    EXPECT_TRUE(kavri->backendResult("selectTranscriptionBackend", cloudBackend));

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
    EXPECT_FALSE(fs::exists(operationFolder(operation)));
    EXPECT_EQ(kavri->backendResult("backendAtRest"), true);
}

}  // namespace
}  // namespace kavri::kavriendtoendtest
