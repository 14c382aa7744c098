// Real processes: the built kavri-recordings and the test client, copied into a scratch program
// folder as "kavri-transport" and "kavri" (the app), run with scratch data and runtime folders.
// The test client's relay mode carries the transport program's operations, sealed as a phone
// paired with this computer seals them, and the app's recordings calls.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/host/CompanionFileSecretStore.hpp"
#include "backend/jobs/PrivateBetaInferenceDescriptors.hpp"
#include "backend/jobs/PrivateBetaOutlineRequest.hpp"
#include "backend/jobs/testing/SealedOperationTesting.hpp"
#include "backend/protocol/P256OperationCredentials.hpp"
#include "backend/protocol/PlatformP256Keys.hpp"
#include "backend/protocol/PrivateBetaCredentialNamespace.hpp"
#include "backend/protocol/PrivateBetaEncryptedResult.hpp"
#include "backend/protocol/PrivateBetaPairWrappingContext.hpp"
#include "backend/protocol/PrivateBetaResultCryptographicContext.hpp"
#include "backend/recordings/RecordingTestFixtures.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopRelayValues.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/RelayScriptPeer.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/text/Base64.hpp"
#include "programs/kavri-cloud/testing/CloudStandIn.hpp"
#include "programs/kavri-recordings/RecordingsExport.hpp"
#include "rules/notes/NotesFixtures.hpp"

namespace kavri::kavrirecordingsprogramtest {
namespace {

namespace fs = std::filesystem;
using testing::ChildProgram;
using testing::ScratchFolder;
using Bytes = std::vector<std::uint8_t>;
using Crypto = PrivateBetaOperationCrypto;

// Only a hang runs into it.
constexpr auto patience = std::chrono::seconds(60);
// The line kavri-recordings writes to its standard error once it accepts connections; startServing
// waits for it.
const std::string serving = "host: kavri-recordings serves its endpoint kavri-recordings.sock";
// Channel of the phone's operations (process, cancel), used by the transport peer.
const std::string operations(DesktopOperationChannel::calls);
const std::string recordingsChannel = "dk.ulvmarkhaven.kavri.desktop/recordings";
const std::string recordingsEvents = "dk.ulvmarkhaven.kavri.desktop/recordings_events";
// 32 characters of '2'; the fixture record is renamed to it, so its folder is
// layout.recordings/recordingID.
const std::string recordingID(32, '2');

// Byte arguments travel as JSON binary in relay form; this wraps text that way, e.g. "x" becomes
// one byte 0x78.
Json bytesArgument(std::string_view text) {
    return DesktopRelayValues::encode(Json::binary(Bytes(text.begin(), text.end())));
}

// Inverse of bytesArgument; anything that does not decode to binary gives "", so a wrong answer
// fails the next comparison instead of throwing.
std::string textOf(const Json& relayForm) {
    const auto value = DesktopRelayValues::decode(relayForm);
    if (!value || !value->is_binary()) return {};
    return std::string(value->get_binary().begin(), value->get_binary().end());
}

// Whole file as raw bytes; a file that cannot be opened reads as "".
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string recordPlaintext() {
    return recordingtesting::renamedRecord(testing::testDataBytes("recordings/record-full.json"),
                                           recordingID);
}

// A null firstChunk asks for the first answer, with the record and the recording's list; a number
// asks for chunks from that index, as the test does with 0.
std::string fetchPlaintext(std::optional<std::int64_t> firstChunk) {
    return Json{{"version", "kavri.recording-fetch.v2"},
                {"firstChunk", firstChunk ? Json(*firstChunk) : Json(nullptr)}}
        .dump();
}

using Peer = testing::RelayScriptPeer;

class KavriRecordingsProgramTest : public ::testing::Test {
  protected:
    // The test client is copied under three names, so each peer connects as that program, since
    // identity follows the file name. The runtime folder gets owner-only rights, and the keys are
    // stored before any program starts.
    KavriRecordingsProgramTest() {
        const auto built = ownProgramFolder();
        fs::copy_file(built / "kavri-recordings", programs.path() / "kavri-recordings");
        fs::copy_file(built / "kavri-test-client", programs.path() / "kavri-transport");
        fs::copy_file(built / "kavri-test-client", programs.path() / "kavri");
        fs::copy_file(built / "kavri-test-client", programs.path() / "kavri-inference");
        fs::create_directory(home.path() / "runtime");
        fs::permissions(home.path() / "runtime", fs::perms::owner_all);
        storeKeys();
    }

    // holdCopy sets KAVRI_TEST_HOLD_COPY to "1" for the kill test; KAVRI_PARENT_PID is passed as
    // nullopt, and so is the cloud base when none is set.
    std::vector<std::string> environment(bool holdCopy = false) const {
        return ChildProgram::environmentWith({
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
            {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
            {"KAVRI_PARENT_PID", std::nullopt},
            {"KAVRI_TEST_HOLD_COPY", holdCopy ? std::optional<std::string>("1") : std::nullopt},
            {"KAVRI_TEST_CLOUD_BASE", cloudBase},
        });
    }
    std::unique_ptr<ChildProgram> startServing(bool holdCopy = false) {
        auto program =
            std::make_unique<ChildProgram>(programs.path() / "kavri-recordings",
                                           std::vector<std::string>{}, environment(holdCopy));
        // EXPECT, not ASSERT, so the program is returned, and its errors printed, even after a
        // timeout.
        EXPECT_TRUE(program->awaitError(serving, patience)) << program->errors();
        return program;
    }
    std::unique_ptr<Peer> connect(const std::string& as = "kavri-transport") {
        // as picks which copy of the test client runs, and so which caller kavri-recordings sees.
        auto peer = std::make_unique<Peer>(programs.path() / as, "kavri-recordings", environment());
        EXPECT_EQ(peer->greeting(), "connected") << peer->errors();
        return peer;
    }

    void storeKeys() {
        // The computer's agreement and signing scalars go into the file secret store under
        // layout.root, where the started program looks for them.
        CompanionFileSecretStore store(CompanionFileSecretStore::standardFolder(layout.root));
        store.write(PrivateBetaCredentialNamespace::keyAgreementItem(),
                    computerAgreement.scalar().exposedCopy());
        store.write(PrivateBetaCredentialNamespace::recordSigningItem(),
                    computerSigning.scalar().exposedCopy());
    }

    // An operation of stage sealed by the paired phone and stored with its trust, in place of
    // the one before (every operation of the fixture has the same request identifier).
    const testing::SealedOperation& seed(const std::string& stage, const std::string& record) {
        // The previous operation object is dropped before its folder is deleted and recreated
        // owner-only.
        operation.reset();
        fs::remove_all(layout.sealedJobs);
        fs::create_directory(layout.sealedJobs);
        fs::permissions(layout.sealedJobs, fs::perms::owner_all);
        // Every operation of the store fixture comes from one pairing.
        const ScratchFolder scratch;
        // A throwaway operation in its own scratch folder, read only for its pairing values; the
        // pair key is derived from them as the phone would derive it.
        const auto pairing = testing::SealedOperation(scratch.path()).trust();
        const SecretBytes pairKey = phoneSide.derivePairWrappingKey(
            computerAgreement.publicKey().x963(),
            PrivateBetaPairWrappingContext(pairing.sessionID(), pairing.transcriptSHA256(),
                                           pairing.mobileDeviceKeyID(),
                                           pairing.desktopDeviceKeyID()));
        operation = std::make_unique<testing::SealedOperation>(layout.sealedJobs, stage, record,
                                                               false, pairKey.exposedCopy());
        const auto trust = operation->trust();
        const auto phoneKey = phone.publicKey().x963();
        // The trust admitted copies the fixture's values, except that the phone key is this test's
        // phone public key, matching phoneSide.
        PrivateBetaPersistentOperationStore(layout.sealedJobs)
            .admitOperationalTrust(
                PrivateBetaOperationalTrust(
                    trust.sessionID(), trust.transcriptSHA256(), trust.mobileDeviceKeyID(),
                    trust.desktopDeviceKeyID(), trust.mobileRecordSigningPublicKey(),
                    Bytes(phoneKey.begin(), phoneKey.end()), trust.mobileTLSKeySHA256(),
                    trust.desktopTLSKeySHA256(), trust.expiresAt()),
                operation->manifest(), testing::storeNow());
        return *operation;
    }

    // Sends the seeded operation; the opened answer, or null after a failure (in failure).
    Json process(Peer& peer, const std::string& tag, Json* failure = nullptr) {
        // The job descriptor names the seeded operation by request identifier and manifest digest.
        const std::string job =
            PrivateBetaInferenceJobDescriptor(operation->manifest().request().requestID(),
                                              operation->manifest().manifestSHA256())
                .encode();
        peer.call(tag, operations, "process", Json{{"descriptor", bytesArgument(job)}});
        const Json answered = peer.answer(tag);
        // With no "result", the answer goes to failure when given, otherwise the test fails;
        // either way null is returned.
        if (!answered.contains("result")) {
            if (failure)
                *failure = answered;
            else
                ADD_FAILURE() << answered.dump();
            return Json();
        }
        // The answered descriptor must name the digest of the result sealed in the operation's
        // folder; the result is then opened with the request key and the result AAD.
        const auto descriptor =
            PrivateBetaInferenceResultDescriptor::decode(textOf(answered.at("result")));
        const PrivateBetaEncryptedResult result(
            Json::parse(fileText(operation->descriptor().directory / "result.sealed")),
            testing::storeNow());
        EXPECT_EQ(descriptor.ciphertextSHA256(), operationrecord::sha256Hex(result.ciphertext()));
        const auto& request = operation->manifest().request();
        const PrivateBetaResultCryptographicContext context(
            request, operation->manifest().manifestSHA256(), result.createdAt(),
            request.expiresAt());
        return Json::parse(Crypto::openCiphertextThenTag(result.ciphertext(),
                                                         operation->requestKey(), result.nonce(),
                                                         Crypto::resultAAD(context))
                               .exposedCopy());
    }

    Bytes copiedAudio() const {
        Bytes audio;
        // The operation's PCM pieces joined in order: the audio a copy is expected to store.
        for (const auto& piece : operation->pcm())
            audio.insert(audio.end(), piece.begin(), piece.end());
        return audio;
    }
    // The names in the recordings folder, hidden ones included.
    std::vector<std::string> recordingEntries() const {
        std::vector<std::string> names;
        // directory_iterator also lists names starting with '.', so pending folders are counted.
        for (const auto& entry : fs::directory_iterator(layout.recordings))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Set before startServing, since environment() reads it when each program starts.
    std::optional<std::string> cloudBase;  // the cloud program's stand-in service, when any
    ScratchFolder programs;
    ScratchFolder home;
    ScratchFolder out;
    // Declared after home, which must be constructed first; rooted at XDG_DATA_HOME/kavri, as the
    // started programs are given.
    CompanionApplicationSupportLayout layout{home.path() / "data" / "kavri"};
    P256PrivateKey computerAgreement = P256PrivateKey::generate();
    P256PrivateKey computerSigning = P256PrivateKey::generate();
    P256PrivateKey phone = P256PrivateKey::generate();
    // The agreement key is phone, the key trust is admitted with; the signing key is fresh and
    // unused elsewhere.
    P256OperationCredentials phoneSide{
        std::make_unique<PlatformP256AgreementKey>(phone),
        std::make_unique<PlatformP256SigningKey>(P256PrivateKey::generate())};
    std::unique_ptr<testing::SealedOperation> operation;
};

TEST_F(KavriRecordingsProgramTest, PhoneStagesKeepFetchPullAndDeleteRecordings) {
    auto program = startServing();
    auto transport = connect();
    auto app = connect("kavri");
    // Events of the recordings channel are collected into app->events from here on.
    app->listen(recordingsEvents);

    const std::string record = recordPlaintext();
    seed("copy_recording", record);
    const Json receipt = process(*transport, "copy");
    EXPECT_EQ(receipt["version"], "kavri.recording-copy-receipt.v1");
    EXPECT_EQ(receipt["recordingRecordSha256"], Sha256::hexDigest(record));
    EXPECT_EQ(fileText(layout.recordings / recordingID / "record.json"), record);
    const Bytes audio = copiedAudio();
    EXPECT_EQ(fileText(layout.recordings / recordingID / "audio.pcm"),
              std::string(audio.begin(), audio.end()));
    // The answer comes after the earlier "recordingsChanged" event, so events is filled once it
    // arrives.
    app->call("sync", recordingsChannel, "unknownMethod");  // orders the event before it
    EXPECT_TRUE(app->answer("sync").contains("notImplemented"));
    ASSERT_FALSE(app->events.empty());
    EXPECT_EQ(DesktopRelayValues::decode(app->events[0].at("event"))->at("type"),
              "recordingsChanged");

    // One added newline changes the digest, showing the update replaced the record.
    const std::string changed = record + "\n";
    seed("update_recording", changed);
    EXPECT_EQ(process(*transport, "update")["recordingRecordSha256"], Sha256::hexDigest(changed));

    seed("fetch_recording", fetchPlaintext(std::nullopt));
    const Json first = process(*transport, "fetch");
    EXPECT_EQ(first["record"], base64Encode(Bytes(changed.begin(), changed.end())));
    ASSERT_EQ(first["recording"].size(), 1U);
    EXPECT_EQ(first["recording"][0]["sha256"], operationrecord::sha256Hex(audio));
    // firstChunk 0: the answer lists chunk 0, whose sealed file is written as 0.fetched.sealed.
    seed("fetch_recording", fetchPlaintext(0));
    const Json later = process(*transport, "fetch-later");
    ASSERT_EQ(later["chunks"].size(), 1U);
    const auto sealed = fileText(operation->descriptor().directory / "0.fetched.sealed");
    EXPECT_EQ(later["chunks"][0]["ciphertextSha256"],
              operationrecord::sha256Hex(Bytes(sealed.begin(), sealed.end())));

    seed("pull_changes", testing::testDataBytes("fuzz/RecordingPull/first-pull"));
    const Json pulled = process(*transport, "pull");
    EXPECT_EQ(pulled["complete"], true);
    ASSERT_EQ(pulled["backendRecordings"].size(), 1U);
    EXPECT_EQ(pulled["backendRecordings"][0]["recordSha256"], Sha256::hexDigest(changed));

    seed("problem_report", "");
    EXPECT_EQ(process(*transport, "report")["app"], "kavri-recordings");

    // An empty record; the receipt then holds the digest of "", and the recording folder is gone.
    seed("delete_recording", "");
    EXPECT_EQ(process(*transport, "delete")["recordingRecordSha256"], Sha256::hexDigest(""));
    EXPECT_TRUE(recordingEntries().empty());

    // The transport program may not use the app's calls, nor the app the phone's operations.
    transport->call("write", recordingsChannel, "writeFile",
                    Json{{"path", (out.path() / "x").string()}, {"bytes", bytesArgument("x")}});
    EXPECT_TRUE(transport->answer("write").contains("notImplemented"));
    app->call("job", operations, "cancel", Json{{"requestId", std::string(32, '7')}});
    EXPECT_TRUE(app->answer("job").contains("notImplemented"));
    // The refused app call is also logged by the program.
    EXPECT_TRUE(program->awaitError("kavri may not call cancel on " + operations, patience));
}

TEST_F(KavriRecordingsProgramTest, NotesAreWrittenThroughTheCloudProgram) {
    testing::CloudStandIn standIn;
    const std::string notes = "# Plans\n## Summary\n- Hej alle sammen";
    standIn.answerWith(
        Json{{"choices", {{{"message", {{"content", notes}}}, {"finish_reason", "stop"}}}}}.dump());
    cloudBase = standIn.base();
    fs::copy_file(ownProgramFolder() / "kavri-cloud", programs.path() / "kavri-cloud");
    ChildProgram cloud(programs.path() / "kavri-cloud", {}, environment());
    // The cloud program says so in its log once it accepts connections.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Polls the cloud program's log every 10 ms until the serving line appears or the deadline
    // passes.
    while (fileText(layout.root / "Logs" / "kavri-cloud.log")
                   .find("kavri-cloud serves its endpoint") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reaching the deadline means the cloud program never served.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << cloud.errors();
    auto program = startServing();
    auto transport = connect();
    seed("copy_recording", recordPlaintext());
    process(*transport, "copy");

    Json request = Json::object();
    request["schema"] = PrivateBetaOutlineRequest::schema;
    request["run"] = notesFixtures::run({"## Summary"}).json();
    const std::string notesRequest = request.dump();
    // Without a key the cloud program sends nothing and the phone is told why.
    seed("write_outline", notesRequest);
    Json failure;
    EXPECT_TRUE(process(*transport, "no-key", &failure).is_null());
    EXPECT_EQ(failure.at("error").at("code"), "openrouter_key_missing") << failure.dump();
    EXPECT_TRUE(standIn.seen().empty());

    const std::string key = "sk-or-v1-person-0123456789abcdef";
    Peer keeper(programs.path() / "kavri-transport", "kavri-cloud", environment());
    ASSERT_EQ(keeper.greeting(), "connected") << keeper.errors();
    // The key is stored over the cloud program's control channel by a peer running as
    // kavri-transport.
    keeper.call("key", std::string(DesktopCloudChannel::control), "storeKey", Json{{"key", key}});
    EXPECT_EQ(keeper.answer("key").value("result", Json()), true);
    seed("write_outline", notesRequest);
    const Json written = process(*transport, "notes");
    EXPECT_EQ(written["transcriptRevisionId"], "rev:2");
    EXPECT_EQ(written["backendId"], "openrouter:anthropic/claude-haiku-5.5");
    EXPECT_EQ(written["outline"]["markdown"], notes);
    const auto seen = standIn.seen();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].path, "/api/v1/chat/completions");
    EXPECT_EQ(seen[0].authorization, "Bearer " + key);
    // The request body carries the run's text, so the answer came from this run's notes.
    EXPECT_NE(seen[0].body.find("Hej alle sammen"), std::string::npos);
}

TEST_F(KavriRecordingsProgramTest, AppCallsExportImportAndRefuse) {
    auto program = startServing();
    auto transport = connect();
    seed("copy_recording", recordPlaintext());
    process(*transport, "copy");
    const Bytes audio = copiedAudio();
    auto app = connect("kavri");

    const auto wav = out.path() / "talk.wav";
    app->call("wav", recordingsChannel, "writeRecording",
              Json{{"recordingId", recordingID}, {"path", wav.string()}});
    EXPECT_EQ(app->answer("wav").at("result"), true);
    // The WAV is expected to be the recordings header for the audio's byte count, followed by the
    // copied audio unchanged.
    Bytes expected = RecordingsExport::wavHeader(static_cast<std::uint32_t>(audio.size()));
    expected.insert(expected.end(), audio.begin(), audio.end());
    EXPECT_EQ(fileText(wav), std::string(expected.begin(), expected.end()));

    const auto zip = out.path() / "bundle.zip";
    app->call("zip", recordingsChannel, "writeBundle",
              Json{{"recordingId", recordingID},
                   {"path", zip.string()},
                   {"files",
                    Json::array({Json{{"name", "notes.md"}, {"bytes", bytesArgument("# Notes")}}})},
                   {"recordingName", "Talk"},
                   {"dosDate", 0x5A8F},
                   {"dosTime", 0x6C20}});
    EXPECT_EQ(app->answer("zip").at("result"), true);
    // unzip -tq exits 0 only when every entry of the bundle tests whole.
    EXPECT_EQ(std::system(("unzip -tq '" + zip.string() + "' >/dev/null 2>&1").c_str()), 0);

    const auto text = out.path() / "notes.txt";
    app->call("file", recordingsChannel, "writeFile",
              Json{{"path", text.string()}, {"bytes", bytesArgument("kept")}});
    EXPECT_EQ(app->answer("file").at("result"), true);
    EXPECT_EQ(fileText(text), "kept");

    // The written WAV imports as another recording, byte for byte.
    const std::string imported(32, 'e');
    // The WAV written above, imported under a second identifier, must give back the same PCM
    // bytes.
    app->call("import", recordingsChannel, "importFile",
              Json{{"recordingId", imported}, {"path", wav.string()}});
    EXPECT_EQ(app->answer("import").at("result"), true);
    EXPECT_EQ(fileText(layout.recordings / imported / "audio.pcm"),
              std::string(audio.begin(), audio.end()));

    // The text file is not audio, so the import is refused with import_not_audio.
    app->call("refused", recordingsChannel, "importFile",
              Json{{"recordingId", imported}, {"path", text.string()}});
    EXPECT_EQ(app->answer("refused").at("error").at("code"), "import_not_audio");
    app->call("unknown", recordingsChannel, "startCapture", Json::object());
    EXPECT_TRUE(app->answer("unknown").contains("notImplemented"));

    // deleteAllRecordings is accepted from the transport peer and leaves the recordings folder
    // empty.
    transport->call("all", recordingsChannel, "deleteAllRecordings", Json::object());
    EXPECT_EQ(transport->answer("all").at("result"), true);
    EXPECT_TRUE(recordingEntries().empty());
}

// A copy killed with SIGKILL mid-stream leaves no recording and no visible partial file; after
// the restart the job runs again and the recording appears once, whole.
TEST_F(KavriRecordingsProgramTest, ACopyKilledMidStreamRunsAgainWholeAfterTheRestart) {
    // The hold flag makes the copy pause after its first piece and say so in its log.
    auto program = startServing(true);
    const std::string record = recordPlaintext();
    seed("copy_recording", record);
    {
        auto transport = connect();
        const std::string job =
            PrivateBetaInferenceJobDescriptor(operation->manifest().request().requestID(),
                                              operation->manifest().manifestSHA256())
                .encode();
        transport->call("copy", operations, "process", Json{{"descriptor", bytesArgument(job)}});
        ASSERT_TRUE(program->awaitError("a copy is held after its first piece", patience))
            << program->errors();
        // Killed while held, so the copy is cut mid-stream and its caller gets an error answer.
        ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
        EXPECT_EQ(program->exitStatus(patience), -1);
        const Json ended = transport->answer("copy");
        EXPECT_TRUE(ended.contains("error")) << ended.dump();
    }
    const auto left = recordingEntries();
    ASSERT_EQ(left.size(), 1U);
    // The only entry left is hidden, a pending folder with partial audio, never a visible
    // recording.
    EXPECT_EQ(left[0].front(), '.');  // the hidden pending folder only
    EXPECT_TRUE(fs::exists(layout.recordings / left[0] / "audio.pcm"));

    // A fresh start removes the pending folder before any job runs.
    program = startServing();
    EXPECT_TRUE(recordingEntries().empty());
    auto transport = connect();
    // The same seeded operation, sent again, completes with the original record's digest.
    EXPECT_EQ(process(*transport, "again")["recordingRecordSha256"], Sha256::hexDigest(record));
    EXPECT_EQ(recordingEntries(), std::vector<std::string>{recordingID});
    const Bytes audio = copiedAudio();
    EXPECT_EQ(fileText(layout.recordings / recordingID / "audio.pcm"),
              std::string(audio.begin(), audio.end()));
    EXPECT_EQ(fileText(layout.recordings / recordingID / "record.json"), record);
}

}  // namespace
}  // namespace kavri::kavrirecordingsprogramtest
