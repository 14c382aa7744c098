// Real processes: the built kavri-inference and the test client, copied into a scratch program
// folder as "kavri-transport" and "kavri-recordings", run with scratch data, cache and runtime
// folders. The test client's relay mode carries the transport program's calls.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "InferenceTestCatalog.hpp"
#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/host/CompanionFileSecretStore.hpp"
#include "backend/jobs/PrivateBetaInferenceDescriptors.hpp"
#include "backend/jobs/testing/SealedOperationTesting.hpp"
#include "backend/models/InstalledModelPackage.hpp"
#include "backend/protocol/P256OperationCredentials.hpp"
#include "backend/protocol/PlatformP256Keys.hpp"
#include "backend/protocol/PrivateBetaCredentialNamespace.hpp"
#include "backend/protocol/PrivateBetaEncryptedResult.hpp"
#include "backend/protocol/PrivateBetaPairWrappingContext.hpp"
#include "backend/protocol/PrivateBetaResultCryptographicContext.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopRelayClient.hpp"
#include "channels/relay/DesktopRelayValues.hpp"
#include "inference/engines/SherpaLanguageIdentifier.hpp"
#include "inference/engines/WhisperCppEngine.hpp"
#include "inference/engines/testing/WhisperTestModel.hpp"
#include "inference/runtime/RuntimeWorkspaces.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/EngineCache.hpp"
#include "platform/testing/RelayScriptPeer.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri-inference/testing/InferenceTestInstall.hpp"

namespace kavri::kavriinferenceprogramtest {
namespace {

namespace fs = std::filesystem;
using testing::ChildProgram;
using testing::ScratchFolder;
using Bytes = std::vector<std::uint8_t>;

// Only a hang runs into it; a whisper run on a busy machine takes seconds.
constexpr auto patience = std::chrono::seconds(60);
// The line the program writes to standard error once it serves. startServing waits for it, and the
// second-copy test checks that it never appears.
const std::string serving = "host: kavri-inference serves its endpoint kavri-inference.sock";
// Channel names the peer calls on: operations for jobs, progress for the events it listens to, and
// broker for score and backend queries.
const std::string operations(DesktopOperationChannel::calls);
const std::string progress(DesktopOperationChannel::progress);
const std::string broker(DesktopBrokerChannel::calls);

// Wraps text as JSON binary bytes in the relay's value encoding, the form a process call's
// descriptor takes.
Json bytesArgument(std::string_view text) {
    return DesktopRelayValues::encode(Json::binary(Bytes(text.begin(), text.end())));
}

// Reverses bytesArgument. An answer that does not decode, or decodes to something other than
// binary, gives an empty string, so a wrong answer surfaces when the caller parses the text.
std::string textOf(const Json& relayForm) {
    const auto value = DesktopRelayValues::decode(relayForm);
    if (!value || !value->is_binary()) return {};
    return std::string(value->get_binary().begin(), value->get_binary().end());
}

// The transport program's side: the test client's relay mode, one printed JSON line each.
using Peer = testing::RelayScriptPeer;

// The job turns of the progress events heard so far, in order.
std::vector<std::string> turnsOf(const std::vector<Json>& events) {
    // Events whose update is not a job turn are skipped, so the list holds only turn names such as
    // queued and begun.
    std::vector<std::string> heard;
    for (const auto& event : events) {
        const auto descriptor =
            PrivateBetaInferenceProgressDescriptor::decode(textOf(event.at("event")));
        if (const auto* turn = std::get_if<PrivateBetaJobTurn>(&descriptor.update().value)) {
            heard.emplace_back(PrivateBetaJobTurns::rawValue(*turn));
        }
    }
    return heard;
}

class KavriInferenceProgramTest : public ::testing::Test {
  protected:
    // Both relay roles are copies of the same test-client binary and differ only in their file
    // name. The runtime folder is made owner-only, the mode XDG_RUNTIME_DIR is meant to have.
    KavriInferenceProgramTest() {
        const auto built = ownProgramFolder();
        fs::copy_file(built / "kavri-inference", programs.path() / "kavri-inference");
        fs::copy_file(built / "kavri-test-client", programs.path() / "kavri-transport");
        fs::copy_file(built / "kavri-test-client", programs.path() / "kavri-recordings");
        fs::create_directory(home.path() / "runtime");
        fs::permissions(home.path() / "runtime", fs::perms::owner_all);
    }

    // Each child gets scratch XDG data, cache and runtime folders. KAVRI_PARENT_PID and
    // KAVRI_TEST_CATALOG map to no value unless a catalog was installed.
    // KAVRI_TEST_NO_BUSY_PROBE=1 lets jobs run without the idle gate.
    std::vector<std::string> environment() const {
        std::map<std::string, std::optional<std::string>> changes = {
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
            {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
            {"KAVRI_PARENT_PID", std::nullopt},
            {"KAVRI_TEST_NO_BUSY_PROBE", "1"},
            {"KAVRI_TEST_CATALOG", std::nullopt},
        };
        // Only the whisper fixture sets it, after installing its packages; the plain tests run on
        // the built-in catalog.
        if (catalog) changes["KAVRI_TEST_CATALOG"] = catalog->string();
        return ChildProgram::environmentWith(changes);
    }
    std::unique_ptr<ChildProgram> start() {
        return std::make_unique<ChildProgram>(programs.path() / "kavri-inference",
                                              std::vector<std::string>{}, environment());
    }
    // Waits for the serving line, so that later connects find the endpoint. A timeout is recorded
    // together with the child's errors, and the program is still returned.
    std::unique_ptr<ChildProgram> startServing() {
        auto program = start();
        EXPECT_TRUE(program->awaitError(serving, patience)) << program->errors();
        return program;
    }
    // Starts the named copy of the test client in relay mode; its greeting is "connected" once it
    // reaches the program's endpoint.
    std::unique_ptr<Peer> connect(const std::string& as = "kavri-transport") {
        auto peer = std::make_unique<Peer>(programs.path() / as, "kavri-inference", environment(),
                                           patience);
        EXPECT_EQ(peer->greeting(), "connected");
        return peer;
    }

    // The computer's keys in the program's secret store.
    void storeKeys() {
        // Writes into the secret store under the same data-folder layout the child derives from
        // XDG_DATA_HOME. The test keeps the private keys so that it can check the result's
        // signature later.
        CompanionFileSecretStore store(CompanionFileSecretStore::standardFolder(layout.root));
        store.write(PrivateBetaCredentialNamespace::keyAgreementItem(),
                    computerAgreement.scalar().exposedCopy());
        store.write(PrivateBetaCredentialNamespace::recordSigningItem(),
                    computerSigning.scalar().exposedCopy());
    }

    // An operation sealed by a phone paired with this computer's key, stored with its trust.
    std::unique_ptr<testing::SealedOperation> seedOperation() {
        const P256PrivateKey phone = P256PrivateKey::generate();
        const P256OperationCredentials phoneSide(
            std::make_unique<PlatformP256AgreementKey>(phone),
            std::make_unique<PlatformP256SigningKey>(P256PrivateKey::generate()));
        // Every operation of the store fixture comes from one pairing.
        const auto pairing = testing::SealedOperation(scratch.path()).trust();
        // The pair key binds the computer's public agreement key to the fixture pairing's session,
        // transcript and device ids. The operation below is sealed with this key.
        const SecretBytes pairKey = phoneSide.derivePairWrappingKey(
            computerAgreement.publicKey().x963(),
            PrivateBetaPairWrappingContext(pairing.sessionID(), pairing.transcriptSHA256(),
                                           pairing.mobileDeviceKeyID(),
                                           pairing.desktopDeviceKeyID()));
        auto operation = std::make_unique<testing::SealedOperation>(
            layout.sealedJobs, "transcribe", std::string(), false, pairKey.exposedCopy());
        const auto trust = operation->trust();
        const auto phoneKey = phone.publicKey().x963();
        // Admits the operation's trust into the store again, with the phone's public key in place
        // of the fixture's, alongside the manifest and at the fixture's store time.
        PrivateBetaPersistentOperationStore(layout.sealedJobs)
            .admitOperationalTrust(
                PrivateBetaOperationalTrust(
                    trust.sessionID(), trust.transcriptSHA256(), trust.mobileDeviceKeyID(),
                    trust.desktopDeviceKeyID(), trust.mobileRecordSigningPublicKey(),
                    Bytes(phoneKey.begin(), phoneKey.end()), trust.mobileTLSKeySHA256(),
                    trust.desktopTLSKeySHA256(), trust.expiresAt()),
                operation->manifest(), testing::storeNow());
        return operation;
    }
    // A workspace a run left behind whose program has ended (a pid past the kernel's limit).
    fs::path plantLeftoverWorkspace() const {
        // Named like a transcription workspace: a process id followed by a UUID. Each folder on
        // the path, parents first, is created and made owner-only. create_directory leaves a
        // folder that already exists as it is.
        const auto leftover = home.path() / "cache" / "kavri" / "workspaces" /
                              "kavri-transcription-2147483646-01234567-89AB-CDEF-0123-456789ABCDEF";
        for (const auto& folder : {home.path() / "cache", home.path() / "cache" / "kavri",
                                   leftover.parent_path(), leftover}) {
            fs::create_directory(folder);
            fs::permissions(folder, fs::perms::owner_all);
        }
        return leftover;
    }
    // Names the operation by its request id and manifest digest; this is the descriptor the
    // transport sends in a process call.
    static std::string jobOf(const testing::SealedOperation& operation) {
        return PrivateBetaInferenceJobDescriptor(operation.manifest().request().requestID(),
                                                 operation.manifest().manifestSHA256())
            .encode();
    }

    ScratchFolder programs;
    ScratchFolder home;
    ScratchFolder scratch;
    // Matches the root the child derives from XDG_DATA_HOME, so the keys and operations the test
    // writes land where the program looks.
    CompanionApplicationSupportLayout layout{home.path() / "data" / "kavri"};
    std::optional<fs::path> catalog;
    // Fresh keys for each test; storeKeys hands their scalars to the program.
    P256PrivateKey computerAgreement = P256PrivateKey::generate();
    P256PrivateKey computerSigning = P256PrivateKey::generate();
};

TEST_F(KavriInferenceProgramTest, StartCleansUpAfterAnEarlierOneAndTheTransportGetsAnswers) {
    const auto leftover = plantLeftoverWorkspace();
    // An engine program an earlier start left running, in that start's record.
    fs::copy_file(ownProgramFolder() / "kavri-test-client", scratch.path() / "engine");
    // A live process plays an engine program. Its record line holds its pid and canonical path,
    // and the program is expected to end it during start-up clean-up.
    ChildProgram engine(scratch.path() / "engine", {"pong", "1", "1"}, environment());
    const auto runtime = home.path() / "runtime" / "kavri";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const auto record = runtime / "kavri-runtime-children-kavri-inference.txt";
    std::ofstream(record) << engine.pid() << " "
                          << fs::canonical(scratch.path() / "engine").string();
    fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);

    auto program = startServing();
    // Checked right after the serving line: the clean-up runs before the serve loop, so the
    // leftover is already gone.
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(engine.exitStatus(patience), -1);
    storeKeys();
    const auto operation = seedOperation();
    auto peer = connect();

    // The call's result is relay bytes holding JSON text, which is parsed here.
    peer->call("score", broker, "computerScore", false);
    const Json score = Json::parse(textOf(peer->answer("score").at("result")));
    EXPECT_TRUE(score.contains("score")) << score.dump();
    // The start-up kept the score it measured.
    EXPECT_TRUE(fs::exists(layout.state / "computer-score.json"));
    peer->call("backends", broker, "transcriptionBackends");
    const Json backends = Json::parse(textOf(peer->answer("backends").at("result")));
    EXPECT_TRUE(backends.is_object()) << backends.dump();

    peer->listen(progress);
    peer->call("job", operations, "process",
               Json{{"descriptor", bytesArgument(jobOf(*operation))}});
    const Json answer = peer->answer("job");
    // No model package is installed under the built-in catalog, so the job fails with
    // model_not_installed, but only after the queued and begun turns have been reported.
    EXPECT_EQ(answer.at("error").at("code"), "model_not_installed") << answer.dump();
    EXPECT_EQ(turnsOf(peer->events), (std::vector<std::string>{"queued", "begun"}));

    // A descriptor that is valid JSON but not a job descriptor fails as worker_failed.
    peer->call("unreadable", operations, "process", Json{{"descriptor", bytesArgument("{}")}});
    EXPECT_EQ(peer->answer("unreadable").at("error").at("code"), "worker_failed");

    // No cloud program runs: the key cannot be removed.
    peer->call("key", operations, "removeInheritedOpenRouterKey");
    EXPECT_EQ(peer->answer("key").at("result"), false);
}

TEST_F(KavriInferenceProgramTest,
       RecordingsProgramIsRefusedAndASecondCopyExitsWhileTheFirstServes) {
    auto first = startServing();
    auto recordings = std::make_unique<Peer>(programs.path() / "kavri-recordings",
                                             "kavri-inference", environment(), patience);
    // Either outcome counts as a refusal. The program may close the connection before the
    // greeting, or accept it and answer its jobs as unavailable. Both paths must leave the refusal
    // line in the first copy's log.
    const std::string greeting = recordings->greeting();
    if (greeting == "connected") {
        recordings->call("job", operations, "process", Json{{"descriptor", bytesArgument("{}")}});
        EXPECT_EQ(recordings->answer("job").at("error").at("code"),
                  DesktopRelayClient::unavailable(operations).code());
    } else {
        EXPECT_EQ(greeting, "unreachable");
    }
    EXPECT_TRUE(
        first->awaitError("host: kavri-inference refused a connection from process ", patience));

    // The second copy leaves even a leftover workspace alone.
    const auto leftover = plantLeftoverWorkspace();
    // Started while the first copy still serves, so the instance lock ends it with status 1 before
    // any clean-up; the leftover that is kept shows this.
    auto second = start();
    EXPECT_EQ(second->exitStatus(patience), 1);
    EXPECT_TRUE(fs::exists(leftover));
    EXPECT_NE(second->errors().find("kavri-inference already runs; this copy ends (the running "
                                    "one is process " +
                                    std::to_string(first->pid()) + ")"),
              std::string::npos)
        << second->errors();
    // The second copy never reaches serving.
    EXPECT_EQ(second->errors().find(serving), std::string::npos);

    // The first copy still answers after the second has gone.
    auto peer = connect();
    peer->call("score", broker, "computerScore", false);
    EXPECT_TRUE(peer->answer("score").contains("result"));
}

// The real whisper-cli that scripts/install-engines builds, on a generated model.
class KavriInferenceWhisperTest : public KavriInferenceProgramTest {
  protected:
    // Skips when whisper-cli has not been built. Otherwise it lays out the runtime programs beside
    // kavri-inference and installs the test packages; the path of their catalog file then reaches
    // the child through environment().
    void SetUp() override {
        const auto whisperCli = testing::builtWhisperCli();
        if (!whisperCli) GTEST_SKIP() << testing::whisperCliMissing;
        testing::layOutInferenceRuntime(programs.path(), *whisperCli,
                                        ownProgramFolder() / "kavri-test-client");
        catalog = testing::installInferenceTestPackages(scratch.path(), layout.models);
    }
};

TEST_F(KavriInferenceWhisperTest, ASeededOperationEndsWithASealedResultTheTestsKeysOpenAndVerify) {
    // A package folder the group may write (as an install under umask 002 made it): its stamp
    // vouches for nothing, so the program checks the model in full once and keeps that check in
    // its state folder.
    const auto model = InstalledModelPackage(
        layout.models,
        *InferenceTestCatalog::read(*catalog).entry(InferenceTestCatalog::standInBackendID));
    // Adds group write to the installed package's folder, so the program must run the full check.
    // That check leaves the .verified file tested at the end.
    fs::permissions(model.directory(), fs::perms::group_write, fs::perm_options::add);
    const auto kept = InstalledModelPackage::keptChecksFolder(layout.state) /
                      (model.directory().filename().string() + ".verified");
    auto program = startServing();
    storeKeys();
    const auto operation = seedOperation();
    auto peer = connect();
    peer->listen(progress);
    peer->call("job", operations, "process",
               Json{{"descriptor", bytesArgument(jobOf(*operation))}});
    const Json answer = peer->answer("job");
    ASSERT_TRUE(answer.contains("result")) << answer.dump() << "\n" << program->errors();
    // The answer carries only a descriptor; the result itself is sealed in result.sealed inside
    // the operation's folder.
    const auto result = PrivateBetaInferenceResultDescriptor::decode(textOf(answer.at("result")));
    EXPECT_EQ(result.requestID(), operation->manifest().request().requestID());
    EXPECT_EQ(turnsOf(peer->events), (std::vector<std::string>{"queued", "begun"}));

    std::ifstream file(operation->descriptor().directory / "result.sealed", std::ios::binary);
    const std::string sealed{std::istreambuf_iterator<char>(file), {}};
    // The record is first verified with the computer's signing public key. It is then opened with
    // the operation's request key and an AAD built from the request, the manifest digest and the
    // record's times; a mismatch in any of these makes the open fail.
    const PrivateBetaEncryptedResult record(Json::parse(sealed), testing::storeNow());
    auto message = PrivateBetaOperationCrypto::resultRecordSignatureMessage(record);
    EXPECT_TRUE(computerSigning.publicKey().verifySignatureDER(message, record.recordSignature()));
    const auto& request = operation->manifest().request();
    const auto aad = PrivateBetaOperationCrypto::resultAAD(PrivateBetaResultCryptographicContext(
        request, operation->manifest().manifestSHA256(), record.createdAt(), request.expiresAt()));
    const Json opened =
        Json::parse(PrivateBetaOperationCrypto::openCiphertextThenTag(
                        record.ciphertext(), operation->requestKey(), record.nonce(), aad)
                        .exposedCopy());
    ASSERT_FALSE(opened.at("segments").empty()) << opened.dump();
    // Only the first segment's text is compared.
    EXPECT_EQ(opened.at("segments")[0].at("text"), "ab cd ef gh") << opened.dump();
    EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
}  // namespace kavri::kavriinferenceprogramtest
