/*
 * Tests the sealed-operation processor end to end over scratch operation stores. A fixture builds
 * one sealed operation, a fake transcription engine and fake key-deriving and signing seams, runs
 * process, then reopens the placed result with the request key and the result AAD to check nonce,
 * signature message and plaintext. Reruns, damaged stored results, a writer killed between
 * tombstone and result, and a launch sweep after a new boot check that a request ends with one
 * result on disk. A derived fixture wires the hook stages through a LocalStageRunner and checks
 * what each hook is handed, how its answer is checked and which files a fetch leaves. Independent
 * vectors pin the result sealing itself.
 */
#include "backend/jobs/PrivateBetaOperationInferenceProcessor.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/jobs/PrivateBetaOperationExpiry.hpp"
#include "backend/jobs/PrivateBetaOutlineRequest.hpp"
#include "backend/jobs/SealedOperationAudio.hpp"
#include "backend/jobs/StoredResultUnreadable.hpp"
#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "backend/jobs/testing/SealedOperationTesting.hpp"
#include "backend/models/testing/FakeStageEngines.hpp"
#include "backend/pairing/PrivateBetaOperationContinuity.hpp"
#include "backend/protocol/P256OperationCredentials.hpp"
#include "backend/protocol/PlatformP256Keys.hpp"
#include "backend/protocol/PrivateBetaPairWrappingContext.hpp"
#include "backend/protocol/PrivateBetaResultCryptographicContext.hpp"
#include "backend/recordings/PrivateBetaRecordingCopyReceipt.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/TestData.hpp"
#include "rules/notes/NotesFixtures.hpp"

namespace kavri::privatebetaoperationinferenceprocessortest {
namespace {

namespace fs = std::filesystem;
using Crypto = PrivateBetaOperationCrypto;
using Segment = PrivateBetaTranscriptSegment;
using testing::StoreBytes;
using Case = PrivateBetaOperationError::Case;

using testing::FixedPairKey;
using testing::framesPerChunk;
using testing::loudPCM;
using testing::RecordingSigner;
using testing::SealedOperation;

// Each test gets its own scratch folders: root holds the operation store the sealed operation is
// written into, and state holds the active-backend choice. The member order below matters, because
// operation is built from root.path() in the initializer list and root must already exist.
class ProcessorTest : public ::testing::Test {
  protected:
    // Members are initialized in declaration order: root and state are default-built first, then
    // engine, deriver, signer, and finally operation inside root.
    ProcessorTest()
        : engine(std::make_shared<testing::FakeTranscriptionEngine>("local:parakeet")),
          deriver(std::make_shared<FixedPairKey>()),
          signer(std::make_shared<RecordingSigner>()),
          operation(root.path()) {
        // The fake engine's answer is one segment "Hej" from 0 to 400; tests look for that text in
        // opened results to see that the stage output travelled through the seal.
        engine->result = TranscriptionEngineResult{.segments = {Segment(0, 400, "Hej", {})},
                                                   .provenance = engine->own,
                                                   .device = std::nullopt,
                                                   .module = "bundled",
                                                   .languageRuns = {}};
    }

    // A processor over the fixture's engine; the fixture's seams unless others are given.
    PrivateBetaOperationInferenceProcessor processor(
        std::shared_ptr<const PrivateBetaPairKeyDeriving> otherDeriver = nullptr,
        std::shared_ptr<const PrivateBetaRecordSigning> otherSigner = nullptr,
        const std::shared_ptr<SpeakerIdentificationEngine>& speaker = nullptr) const {
        // The factory lambda captures a copy of the shared pointer at the time processor() is
        // called, so a test that reassigns engine afterwards affects only processors built later,
        // as the provisional-lines test relies on.
        auto held = engine;
        // One engine registered under "local:parakeet", the same name given as the registry's
        // first argument.
        EngineRegistry<TranscriptionEngine> engines("local:parakeet", std::nullopt, nullptr,
                                                    {{"local:parakeet", [held] { return held; }}});
        // A null deriver or signer falls back to the fixture's fake; the speaker engine is passed
        // as given, null by default.
        return PrivateBetaOperationInferenceProcessor(
            otherDeriver ? otherDeriver : deriver, std::move(engines),
            ActiveBackendStore(state.path(), EngineStage::transcription),
            otherSigner ? otherSigner : signer, speaker);
    }

    // Runs the fixture's operation at the store's fixed now with a fresh cancellation and no
    // progress callback. A trust is optional and defaults to the fixture's. A new processor is
    // built for each call, so only files on disk carry over between calls.
    PrivateBetaWorkerResultDescriptor process(
        std::optional<PrivateBetaOperationalTrust> trust = std::nullopt,
        const PrivateBetaOperationInferenceProcessor::LinesCallback& lines = {}) {
        // trust.value_or reads the fixture trust only when no trust was passed in.
        return processor().process(operation.descriptor(), trust.value_or(operation.trust()),
                                   testing::storeNow(),
                                   std::make_shared<TranscriptionCancellation>(), {}, lines);
    }

    // Where the processor places the result: "result.sealed" inside the operation's own folder.
    fs::path resultFile() const { return operation.descriptor().directory / "result.sealed"; }
    // Tombstones live in a "finished" folder at the store root, named by request ID. They sit
    // outside the operation folder, so they outlast its deletion, as the reboot test shows.
    fs::path tombstoneFile() const {
        return root / "finished" / operation.manifest().request().requestID();
    }

    void killBetweenTombstoneAndResult();

    // The text of the first line of the fixture's result, opened under its request key.
    std::string firstLine(const PrivateBetaEncryptedResult& result) const {
        // The AAD binds the request, the manifest digest, the result's creation time and the
        // request's expiry, so the result opens only when all four match what was sealed.
        const auto& request = operation.manifest().request();
        const auto aad = Crypto::resultAAD(
            PrivateBetaResultCryptographicContext(request, operation.manifest().manifestSHA256(),
                                                  result.createdAt(), request.expiresAt()));
        // Opens the ciphertext and reads the text of segment 0 of the transcription plaintext.
        return Json::parse(Crypto::openCiphertextThenTag(
                               result.ciphertext(), operation.requestKey(), result.nonce(), aad)
                               .exposedCopy())["segments"][0]["text"]
            .get<std::string>();
    }

    testing::ScratchFolder root;
    testing::ScratchFolder state;
    std::shared_ptr<testing::FakeTranscriptionEngine> engine;
    std::shared_ptr<FixedPairKey> deriver;
    std::shared_ptr<RecordingSigner> signer;
    SealedOperation operation;
};

// The baseline path: one transcription run, sealed, signed, placed, with its tombstone written.
TEST_F(ProcessorTest, TranscriptionIsSealedUnderTheRequestKeyAndPlacedOnce) {
    const auto answer = process();
    // The engine ran once and heard both chunks whole. That is two pieces of framesPerChunk frames
    // at two bytes per frame, so 2 × 2 × framesPerChunk bytes.
    EXPECT_EQ(engine->runs, 1);
    EXPECT_EQ(engine->heardBytes, 2u * 2 * framesPerChunk);
    // The returned descriptor names the placed file and the request and manifest it answers.
    EXPECT_EQ(answer.resultFile, resultFile());
    EXPECT_EQ(answer.requestID, operation.manifest().request().requestID());
    EXPECT_EQ(answer.manifestSHA256, operation.manifest().manifestSHA256());

    // The stored file parses as an encrypted result record, checked at the same now.
    const PrivateBetaEncryptedResult result(Json::parse(testing::readStoreFile(resultFile())),
                                            testing::storeNow());
    // The descriptor's ciphertext digest is that of the record on disk.
    EXPECT_EQ(result.ciphertextSHA256(), answer.ciphertextSHA256);
    // The nonce is not random: it is derived from the manifest digest alone.
    EXPECT_EQ(result.nonce(), Crypto::resultNonce(operation.manifest().manifestSHA256()));
    // The result's sender key ID is the request's recipient key ID, so the computer answers as the
    // device the phone addressed.
    EXPECT_EQ(result.senderDeviceKeyID(), operation.manifest().request().recipientDeviceKeyID());
    // The record carries the signer seam's output as its signature, and the seam was handed
    // exactly the result record's signature message.
    EXPECT_EQ(result.recordSignature(), StoreBytes(70, 0x30));
    EXPECT_EQ(signer->signed_, Crypto::resultRecordSignatureMessage(result));
    const auto& request = operation.manifest().request();
    const PrivateBetaResultCryptographicContext context(
        request, operation.manifest().manifestSHA256(), result.createdAt(), request.expiresAt());
    const auto aad = Crypto::resultAAD(context);
    // The record states the SHA-256 of the AAD it was sealed with, and that matches the AAD
    // rebuilt from request, manifest, creation time and expiry.
    EXPECT_EQ(result.aadSHA256(), operationrecord::sha256Hex(aad));
    const auto plaintext = Crypto::openCiphertextThenTag(
        result.ciphertext(), operation.requestKey(), result.nonce(), aad);
    const Json opened = Json::parse(plaintext.exposedCopy());
    // The opened plaintext is the transcription result document with the engine's single segment.
    EXPECT_EQ(opened["version"], "kavri.private-beta-transcription-result.v1");
    EXPECT_EQ(opened["segments"].size(), 1u);
    // A successful run leaves a tombstone for the request under the store root.
    EXPECT_TRUE(fs::exists(root / "finished" / request.requestID()));
}

// The computer's credentials of the sealed-operation vectors, with a fixed record-signing key.
std::shared_ptr<P256OperationCredentials> vectorComputerCredentials(const Json& vectors) {
    // The agreement key comes from the vector scalar, so the computer's side of the key agreement
    // meets what the phone derives. The signing key is built from a fixed scalar, so its public
    // key can verify the record signature.
    return std::make_shared<P256OperationCredentials>(
        std::make_unique<PlatformP256AgreementKey>(
            P256PrivateKey::fromScalar(testing::hexBytes(vectors["computer"]["agreementScalar"]))),
        std::make_unique<PlatformP256SigningKey>(P256PrivateKey::fromScalar(StoreBytes(32, 0x5a))));
}

// trust with the phone's key-agreement key put in place of its own.
PrivateBetaOperationalTrust withPhoneAgreementKey(const PrivateBetaOperationalTrust& trust,
                                                  std::span<const std::uint8_t> phoneKey) {
    // Copies every field of trust except the phone's key-agreement public key: session, transcript
    // digest, device IDs, the record-signing key, both TLS digests and expiry all stay.
    return PrivateBetaOperationalTrust(
        trust.sessionID(), trust.transcriptSHA256(), trust.mobileDeviceKeyID(),
        trust.desktopDeviceKeyID(), trust.mobileRecordSigningPublicKey(),
        StoreBytes(phoneKey.begin(), phoneKey.end()), trust.mobileTLSKeySHA256(),
        trust.desktopTLSKeySHA256(), trust.expiresAt());
}

// With real P-256 credentials in both seams, the request key unwraps only when the trust names the
// phone key the wrap was made with.
TEST_F(ProcessorTest, RealCredentialsUnwrapTheRequestKeyAndSignTheResult) {
    const Json vectors = testing::testDataJson("protocol/sealed-operation-vectors.json");
    const StoreBytes phonePublic = testing::hexBytes(vectors["phone"]["agreementPublicX963"]);
    // Every operation of these tests comes from the same pairing.
    const auto pairing = operation.trust();
    // The phone wraps the request key under the key its side of the agreement gives.
    const P256OperationCredentials phone(
        std::make_unique<PlatformP256AgreementKey>(
            P256PrivateKey::fromScalar(testing::hexBytes(vectors["phone"]["agreementScalar"]))),
        std::make_unique<PlatformP256SigningKey>(P256PrivateKey::generate()));
    // The phone's pair wrapping key comes from its scalar and the computer's public key, bound to
    // the pairing's session, transcript digest and both device IDs. The operation below is sealed
    // around that key.
    const SecretBytes pairKey = phone.derivePairWrappingKey(
        testing::hexBytes(vectors["computer"]["agreementPublicX963"]),
        PrivateBetaPairWrappingContext(pairing.sessionID(), pairing.transcriptSHA256(),
                                       pairing.mobileDeviceKeyID(), pairing.desktopDeviceKeyID()));
    testing::ScratchFolder folder;
    // The operation is built in its own folder around the phone-derived pair key.
    const SealedOperation op(folder.path(), "transcribe", {}, false, pairKey.exposedCopy());
    // The trust must name the phone's real agreement key, or the computer's derivation would not
    // reach the phone's pair key.
    const auto trust = withPhoneAgreementKey(op.trust(), phonePublic);
    const auto credentials = vectorComputerCredentials(vectors);
    // One credentials object serves as both the pair-key deriver and the record signer.
    const auto real = processor(credentials, credentials);

    const auto answer = real.process(op.descriptor(), trust, testing::storeNow(),
                                     std::make_shared<TranscriptionCancellation>(), {}, {});
    const PrivateBetaEncryptedResult result(Json::parse(testing::readStoreFile(answer.resultFile)),
                                            testing::storeNow());
    const auto& signingKey = credentials->recordSigningKey();
    const auto computerPublic = P256PublicKey::fromX963(signingKey.publicKeyX963());
    auto message = Crypto::resultRecordSignatureMessage(result);
    // The signature verifies under the computer's signing public key.
    EXPECT_TRUE(computerPublic.verifySignatureDER(message, result.recordSignature()));
    message.back() ^= 1;
    // Flipping one bit of the message makes verification fail, so the check above is not vacuous.
    EXPECT_FALSE(computerPublic.verifySignatureDER(message, result.recordSignature()));
    const auto& request = op.manifest().request();
    EXPECT_EQ(result.nonce(), Crypto::resultNonce(op.manifest().manifestSHA256()));
    const auto aad = Crypto::resultAAD(PrivateBetaResultCryptographicContext(
        request, op.manifest().manifestSHA256(), result.createdAt(), request.expiresAt()));
    EXPECT_EQ(result.aadSHA256(), operationrecord::sha256Hex(aad));
    const Json opened = Json::parse(
        Crypto::openCiphertextThenTag(result.ciphertext(), op.requestKey(), result.nonce(), aad)
            .exposedCopy());
    // The stage output survived unwrap, run, seal and open.
    EXPECT_EQ(opened["segments"][0]["text"], "Hej");
    EXPECT_EQ(engine->heardBytes, 2u * 2 * framesPerChunk);

    // The same operation under a trust that names another phone key does not unwrap.
    testing::ScratchFolder other;
    // foreign is sealed around the same pair key, but its trust keeps its own phone agreement key
    // rather than the vector key. The computer's derivation then does not reach the wrapping key,
    // so the wrapped request key does not open.
    const SealedOperation foreign(other.path(), "transcribe", {}, false, pairKey.exposedCopy());
    EXPECT_EQ(testing::storeRefusal([&] {
                  real.process(foreign.descriptor(), foreign.trust(), testing::storeNow(),
                               std::make_shared<TranscriptionCancellation>(), {}, {});
              }),
              Case::cryptographicFailure);
    // A cryptographic failure places nothing.
    EXPECT_FALSE(fs::exists(foreign.descriptor().directory / "result.sealed"));
}

// A second run returns the stored result before the trust is consulted or any key is derived.
TEST_F(ProcessorTest, ARerunReusesTheStoredResultWithoutTrustOrStage) {
    const auto first = process();
    const std::string stored = testing::readStoreFile(resultFile());
    // An expired trust is never consulted: the stored answer goes back as it is.
    const auto expired =
        PrivateBetaOperationalTrust(Json(operation.trust().json()), testing::storeNow());
    const auto expiredTrust = PrivateBetaOperationalTrust(
        expired.sessionID(), expired.transcriptSHA256(), expired.mobileDeviceKeyID(),
        expired.desktopDeviceKeyID(), expired.mobileRecordSigningPublicKey(),
        expired.mobileKeyAgreementPublicKey(), expired.mobileTLSKeySHA256(),
        expired.desktopTLSKeySHA256(), testing::storeNow() - std::chrono::hours(1));
    // Derivation count before the rerun. An unchanged count shows the request key was never
    // unwrapped again.
    const int derivations = deriver->calls;
    // The rerun returns a descriptor equal to the first. The engine count stays 1 and the file
    // bytes are unchanged, so the stored result is handed back as it is.
    EXPECT_EQ(process(expiredTrust), first);
    EXPECT_EQ(engine->runs, 1);
    EXPECT_EQ(deriver->calls, derivations);
    EXPECT_EQ(testing::readStoreFile(resultFile()), stored);
}

// Each row damages the stored result differently. The processor must refuse with the row's
// StoredResultUnreadable case and leave the damaged file in place, neither overwriting nor
// deleting it.
TEST_F(ProcessorTest, ForeignOrOversizedStoredResultsAreLeftInPlace) {
    struct Row {
        const char* name;
        std::function<std::string(const std::string&)> damage;
        std::optional<StoredResultUnreadable::Case> expected;
    };
    // One good run first, so a result and its tombstone exist to damage.
    process();
    const std::string good = testing::readStoreFile(resultFile());
    const std::vector<Row> rows = {
        {"other pairing transcript",
         [](const std::string& bytes) {
             Json json = Json::parse(bytes);
             // A record naming another pairing transcript belongs to another operation.
             json["pairingTranscriptSha256"] = std::string(64, 'c');
             return JsonWriter::platformStyle(json);
         },
         StoredResultUnreadable::Case::anotherOperation},
        {"other ciphertext than the tombstone's",
         [](const std::string& bytes) {
             // The ciphertext and its stated digest are replaced together, so the record stays
             // self-consistent but no longer matches the ciphertext digest the tombstone holds.
             Json json = Json::parse(bytes);
             const StoreBytes other(40, 9);
             json["ciphertext"] = base64Encode(other);
             json["ciphertextSha256"] = operationrecord::sha256Hex(other);
             return JsonWriter::platformStyle(json);
         },
         StoredResultUnreadable::Case::anotherOperation},
        {"not an object", [](const std::string&) { return std::string("[1]"); },
         StoredResultUnreadable::Case::notAResultRecord},
        {"over 22 MiB",
         [](const std::string&) {
             // A file one byte over the store's maximum result size is refused as not a result
             // record.
             return std::string(PrivateBetaPersistentOperationStore::maximumResultBytes + 1, ' ');
         },
         StoredResultUnreadable::Case::notAResultRecord},
    };
    // Each row writes over the same result file, one after the other.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string damaged = row.damage(good);
        testing::writeStoreFile(resultFile(), damaged);
        // thrownCase returns the case of the StoredResultUnreadable thrown, so a refusal with
        // another error type would fail the comparison.
        EXPECT_EQ(testing::thrownCase<StoredResultUnreadable>([&] { process(); }), row.expected);
        // The refusal left the damaged bytes exactly as written.
        EXPECT_EQ(testing::readStoreFile(resultFile()), damaged);
    }
    // The engine ran only for the first good run; no refusal fell through to running the stage
    // again.
    EXPECT_EQ(engine->runs, 1);
}

// A process that runs the fixture's job is killed once it placed the tombstone, before the
// result: the tombstone stays unmarked and no result is on disk.
void ProcessorTest::killBetweenTombstoneAndResult() {
    // The job runs in a forked child, so a SIGKILL ends it mid-job without taking the test process
    // down.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Files of a tombstone's size only: the writer stops right after the tombstone, where it
        // is killed, leaving what a kill between the two steps leaves.
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit of 1,024 bytes per file. The existing comment says a tombstone fits
        // under this and the result does not, so the result write fails (SIGXFSZ is ignored above)
        // and the child stops there.
        const struct rlimit small { 1'024, 1'024 };
        ::setrlimit(RLIMIT_FSIZE, &small);
        // The failed result write throws. The error is swallowed so the child does not exit on its
        // own, and it then waits until the parent kills it.
        try {
            process();
        } catch (...) {
        }
        for (;;) ::pause();
    }
    // The parent polls for the tombstone every 2 ms for up to 30 seconds and kills the child
    // either way; the assertions below catch a tombstone that never appeared.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(tombstoneFile()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaps the killed child so it leaves no zombie, then checks what it left on disk.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(fs::exists(tombstoneFile()));
    ASSERT_FALSE(fs::exists(resultFile()));
    // resultPlaced false marks a tombstone whose result never reached disk, the state the next run
    // has to recover from.
    ASSERT_EQ(Json::parse(testing::readStoreFile(tombstoneFile()))["resultPlaced"], false);
}

// The tombstone left by a killed writer does not block a later run: that run seals a new result,
// places it and updates the tombstone.
TEST_F(ProcessorTest, AWriterKilledBetweenTombstoneAndResultIsAnsweredByTheNextRun) {
    const auto tombstone = tombstoneFile();
    ASSERT_NO_FATAL_FAILURE(killBetweenTombstoneAndResult());
    const std::string killed = testing::readStoreFile(tombstone);

    // The next run seals anew, later: its result takes the tombstone's place and opens.
    const auto later = testing::storeNow() + std::chrono::seconds(2);
    const auto answer = processor().process(operation.descriptor(), operation.trust(), later,
                                            std::make_shared<TranscriptionCancellation>(), {}, {});
    // The record is checked at the same later time the run used.
    const PrivateBetaEncryptedResult result(Json::parse(testing::readStoreFile(resultFile())),
                                            later);
    EXPECT_EQ(answer.ciphertextSHA256, result.ciphertextSHA256());
    // The tombstone was rewritten by the recovery run and now records the placed result's
    // ciphertext digest.
    EXPECT_NE(testing::readStoreFile(tombstone), killed);
    EXPECT_EQ(Json::parse(testing::readStoreFile(tombstone))["resultCiphertextSha256"],
              result.ciphertextSHA256());
    EXPECT_EQ(firstLine(result), "Hej");
    EXPECT_EQ(signer->signed_, Crypto::resultRecordSignatureMessage(result));
    // Once in place, the result is the answer of every later run.
    EXPECT_EQ(process(), answer);
    EXPECT_EQ(engine->runs, 1);
}

// Takes every arrangement and runs none.
class IdleWaking final : public WallClockWaking {
  public:
    // Ignores every arrangement, so the expiry built below sweeps only when sweepAtLaunch is
    // called.
    void wake(std::optional<std::chrono::system_clock::time_point>, Handler) override {}
};

// After a killed writer, a launch in a new boot deletes the operation folder but keeps the
// tombstone; the operation handed over again is then answered normally.
TEST_F(ProcessorTest, AWriterKilledBetweenTombstoneAndResultIsAnsweredAfterARebootSweptItsFolder) {
    const auto continuity = state / "continuity";
    // Records boot session A as seen at now. The expiry below is built with session B, the launch
    // the existing comment calls the first in a new boot.
    PrivateBetaOperationContinuity(continuity, "bootsession:A").seen(testing::storeNow());
    ASSERT_NO_FATAL_FAILURE(killBetweenTombstoneAndResult());

    // The first launch in a new boot deletes the unanswered operation; its tombstone stays.
    const auto store = std::make_shared<PrivateBetaPersistentOperationStore>(root.path());
    // The sweep's store is built over the same root as the fixture's operation.
    PrivateBetaOperationExpiry(
        store, std::make_shared<CompanionSystemClock>(), std::make_shared<IdleWaking>(),
        std::make_shared<PrivateBetaOperationContinuity>(continuity, "bootsession:B"))
        .sweepAtLaunch();
    // The unanswered operation's folder is gone, but its tombstone remains under finished.
    ASSERT_FALSE(fs::exists(operation.descriptor().directory));
    ASSERT_TRUE(fs::exists(tombstoneFile()));

    // The phone hands the operation over again; no result of it ever left, so it is taken and
    // answered with a result that opens under the request key and carries a valid signature.
    ASSERT_NO_THROW(operation.handOver());
    // A fresh agreement key with the fixed signing scalar. Only the signer is replaced here;
    // pair-key derivation stays with the fixture's fake.
    const auto credentials = std::make_shared<P256OperationCredentials>(
        std::make_unique<PlatformP256AgreementKey>(P256PrivateKey::generate()),
        std::make_unique<PlatformP256SigningKey>(P256PrivateKey::fromScalar(StoreBytes(32, 0x5a))));
    const auto answer = processor(nullptr, credentials)
                            .process(operation.descriptor(), operation.trust(), testing::storeNow(),
                                     std::make_shared<TranscriptionCancellation>(), {}, {});
    // The result is loaded through the store with the descriptor's digests, so the store accepts
    // what the processor placed.
    const auto result = store->loadEncryptedResult(answer.requestID, answer.manifestSHA256,
                                                   answer.ciphertextSHA256, testing::storeNow());
    const auto signer = P256PublicKey::fromX963(credentials->recordSigningKey().publicKeyX963());
    EXPECT_TRUE(signer.verifySignatureDER(Crypto::resultRecordSignatureMessage(result),
                                          result.recordSignature()));
    EXPECT_EQ(firstLine(result), "Hej");
    const Json tombstone = Json::parse(testing::readStoreFile(tombstoneFile()));
    EXPECT_EQ(tombstone["resultCiphertextSha256"], result.ciphertextSHA256());
    // The tombstone now names the placed result and marks it placed.
    EXPECT_EQ(tombstone["resultPlaced"], true);
}

// A stored result whose tombstone records another ciphertext digest is refused and kept as it is.
TEST_F(ProcessorTest, ATombstoneOfAnotherResultRefusesWhileThatResultIsInPlace) {
    process();
    const auto tombstone = root / "finished" / operation.manifest().request().requestID();
    Json changed = Json::parse(testing::readStoreFile(tombstone));
    // The tombstone now claims a different result digest than the stored result has.
    changed["resultCiphertextSha256"] = std::string(64, 'd');
    testing::writeStoreFile(tombstone, JsonWriter::platformStyle(changed));
    const std::string stored = testing::readStoreFile(resultFile());
    // The stored result contradicts its tombstone, so it is refused as another operation's, and no
    // new result is sealed over it.
    EXPECT_EQ(testing::thrownCase<StoredResultUnreadable>([&] { process(); }),
              StoredResultUnreadable::Case::anotherOperation);
    EXPECT_EQ(testing::readStoreFile(resultFile()), stored);
}

// Partial lines from transcription progress are sealed under the request key and sent through the
// lines callback.
TEST_F(ProcessorTest, ProvisionalLinesAreSealedForThePhone) {
    struct Report {
        std::int64_t completed;
        std::vector<Segment> finished;
    };
    // Each row lists progress reports (completed count, finished segments) and the line texts each
    // sent message should carry.
    struct Row {
        const char* name;
        std::vector<Report> reports;
        // The lines each sent message carries, as the texts of its lines.
        std::vector<std::vector<std::string>> sent;
    };
    const Segment a(0, 100, "a", {}), b(100, 200, "b", {}), c(200, 300, "c", {});
    // A completed count that drops (5 then 3) starts the gathered lines over; an equal count (0
    // then 0) keeps appending. Reports that gather nothing send nothing, but once lines exist, a
    // report with none still resends what was gathered.
    const std::vector<Row> rows = {
        {"five then three starts over", {{5, {a}}, {3, {b}}}, {{"a"}, {"b"}}},
        {"zero twice keeps appending", {{0, {a}}, {0, {b}}}, {{"a"}, {"a", "b"}}},
        {"none gathered sends nothing", {{1, {}}, {2, {}}}, {}},
        {"a report without lines after lines still goes",
         {{1, {a}}, {2, {}}, {3, {c}}},
         {{"a"}, {"a"}, {"a", "c"}}},
    };
    // An engine that first feeds each row report through the progress callback the stage runner
    // passed, then returns the base result.
    struct ReportingEngine : testing::FakeTranscriptionEngine {
        using FakeTranscriptionEngine::FakeTranscriptionEngine;
        TranscriptionEngineResult transcribe(
            std::span<const std::uint8_t> audio, std::string_view language,
            const std::shared_ptr<TranscriptionCancellation>& cancel,
            const EngineProgressCallback& progress) override {
            for (const auto& report : reports) {
                // EngineProgress::make returns an optional or pointer-like value that is
                // dereferenced here; every report uses 10 as its second argument.
                progress(*EngineProgress::make(report.completed, 10, report.finished));
            }
            return FakeTranscriptionEngine::transcribe(audio, language, cancel, progress);
        }
        std::vector<Report> reports;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::ScratchFolder folder;
        SealedOperation fresh(folder.path());
        // The engine is replaced before processor() is called, so this operation runs on the
        // reporting engine.
        auto reporting = std::make_shared<ReportingEngine>("local:parakeet");
        reporting->result = engine->result;
        reporting->reports = row.reports;
        engine = reporting;
        std::vector<PrivateBetaSealedLines> sent;
        testing::CapturedLog log;
        // A fresh operation per row, and a callback that collects every sealed message in order.
        processor().process(fresh.descriptor(), fresh.trust(), testing::storeNow(),
                            std::make_shared<TranscriptionCancellation>(), {},
                            [&](const PrivateBetaSealedLines& lines) { sent.push_back(lines); });
        ASSERT_EQ(sent.size(), row.sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // The lines AAD binds the request and the message's completed count, so each message
            // opens only with the count it was sent with.
            const auto aad =
                Crypto::provisionalLinesAAD(fresh.manifest().request(), sent[i].completed());
            const Json opened =
                Json::parse(Crypto::openCiphertextThenTag(sent[i].ciphertext(), fresh.requestKey(),
                                                          sent[i].nonce(), aad)
                                .exposedCopy());
            std::vector<std::string> texts;
            // Each opened message is a JSON array of lines, each with a text field.
            for (const auto& line : opened) texts.push_back(line["text"]);
            EXPECT_EQ(texts, row.sent[i]);
        }
        // One debug line per progress report starts with "transcription step ". The last one ends
        // in "none sent" when the row expects no messages, and in "sent" otherwise.
        std::vector<std::string> debug;
        for (const auto& line : log.messages(KavriLog::Level::debug)) {
            if (line.starts_with("transcription step ")) debug.push_back(line);
        }
        ASSERT_EQ(debug.size(), row.reports.size());
        EXPECT_TRUE(debug.back().ends_with(row.sent.empty() ? "none sent" : "sent"));
    }
}

// The sealed audio source opens the operation's chunk files under the request key, and each piece
// can be read only once, in order from 0.
TEST_F(ProcessorTest, SealedAudioReadsEachPieceOnceInOrderAndChecksTheWhole) {
    const auto audio = [&] {
        return SealedOperationAudio(SecretBytes(operation.requestKey()), operation.descriptor(),
                                    operation.manifest());
    };
    {
        auto source = audio();
        // Two pieces of framesPerChunk frames each.
        EXPECT_EQ(source.pieceCount(), 2);
        EXPECT_EQ(source.frameCount(), 2 * framesPerChunk);
        // Piece 1 before piece 0 is refused.
        EXPECT_EQ(testing::storeRefusal([&] { source.read(1); }), Case::invalidValue);
        EXPECT_EQ(source.read(0), operation.pcm()[0]);
        // Reading piece 0 a second time is refused.
        EXPECT_EQ(testing::storeRefusal([&] { source.read(0); }), Case::invalidValue);
        EXPECT_EQ(source.read(1), operation.pcm()[1]);
        // Reading past the last piece is refused.
        EXPECT_EQ(testing::storeRefusal([&] { source.read(2); }), Case::invalidValue);
    }
    {
        // Another key does not open the pieces, and a failed read keeps the position.
        SealedOperationAudio source(SecretBytes(StoreBytes(32, 0x12)), operation.descriptor(),
                                    operation.manifest());
        // Under another key, piece 0 does not open and the read fails as cryptographicFailure.
        EXPECT_EQ(testing::storeRefusal([&] { source.read(0); }), Case::cryptographicFailure);
    }
    {
        // A chunk file of another size is refused before it is opened.
        const auto file = operation.descriptor().chunkFiles[0];
        const std::string kept = testing::readStoreFile(file);
        // One byte more than the stored chunk file is refused as invalidValue.
        testing::writeStoreFile(file, kept + "x");
        auto source = audio();
        EXPECT_EQ(testing::storeRefusal([&] { source.read(0); }), Case::invalidValue);
        // A file of the right length with its last byte replaced is refused as invalidValue too.
        testing::writeStoreFile(file, kept.substr(0, kept.size() - 1) + "x");
        EXPECT_EQ(testing::storeRefusal([&] { source.read(0); }), Case::invalidValue);
        // With the original bytes back, the same source still reads piece 0, so the failed reads
        // did not move its position.
        testing::writeStoreFile(file, kept);
        EXPECT_EQ(source.read(0), operation.pcm()[0]);
    }
}

}  // namespace
}  // namespace kavri::privatebetaoperationinferenceprocessortest

namespace kavri::privatebetaoperationinferenceprocessortest {
namespace {

// Builds processors with hooks over a LocalStageRunner given the fixture's engine, runs single
// operations and opens their results.
class HookStageTest : public ProcessorTest {
  protected:
    // The runner gets a null speaker engine, and the hooks passed in are moved into the processor.
    PrivateBetaOperationInferenceProcessor withHooks(PrivateBetaOperationHooks hooks) const {
        auto held = engine;
        EngineRegistry<TranscriptionEngine> engines("local:parakeet", std::nullopt, nullptr,
                                                    {{"local:parakeet", [held] { return held; }}});
        return PrivateBetaOperationInferenceProcessor(
            deriver,
            LocalStageRunner(std::move(engines),
                             ActiveBackendStore(state.path(), EngineStage::transcription), nullptr,
                             std::nullopt),
            signer, std::move(hooks));
    }

    // The opened plaintext of the result a processor placed for op.
    Json answer(const PrivateBetaOperationInferenceProcessor& processor, const SealedOperation& op,
                std::shared_ptr<TranscriptionCancellation> cancellation =
                    std::make_shared<TranscriptionCancellation>()) {
        // Runs the operation, reads the placed record and opens its plaintext with op's request
        // key and the result AAD. Refusals and hook errors propagate out of here.
        const auto placed = processor.process(op.descriptor(), op.trust(), testing::storeNow(),
                                              cancellation, {}, {});
        const PrivateBetaEncryptedResult result(
            Json::parse(testing::readStoreFile(placed.resultFile)), testing::storeNow());
        const auto& request = op.manifest().request();
        const PrivateBetaResultCryptographicContext context(
            request, op.manifest().manifestSHA256(), result.createdAt(), request.expiresAt());
        return Json::parse(Crypto::openCiphertextThenTag(result.ciphertext(), op.requestKey(),
                                                         result.nonce(), Crypto::resultAAD(context))
                               .exposedCopy());
    }

    // Reads the fixture recording from test data and replaces every occurrence of its recording ID
    // with 32 '2' characters, the operation's recording, so hooks see that ID.
    std::string recordPlaintext() const {
        // The fixture's recording, renamed to this operation's recording everywhere it appears.
        std::string record = testing::testDataBytes("recordings/record-full.json");
        const std::string id = Json::parse(record)["recordingId"];
        // Searching again from the replacement's position is safe because the new ID has the same
        // length as the old and does not contain it.
        for (auto at = record.find(id); at != std::string::npos; at = record.find(id, at)) {
            record.replace(at, id.size(), std::string(32, '2'));
        }
        return record;
    }

    // A fetch request document. A number asks for chunks starting there; null asks for the record,
    // as the refusal rows below show.
    static std::string fetchPlaintext(std::optional<std::int64_t> firstChunk) {
        Json fetch = Json::object();
        fetch["version"] = "kavri.recording-fetch.v2";
        fetch["firstChunk"] = firstChunk ? Json(*firstChunk) : Json(nullptr);
        return fetch.dump();
    }
};

// A hook stage whose hook is absent fails before any key work and places nothing.
TEST_F(HookStageTest, AbsentHooksFailBeforeTheTrustIsAdmitted) {
    // Only problem_report is marked: without its hook it throws backendUnavailable, while the
    // other stages refuse as invalidValue.
    const std::vector<std::pair<std::string, bool>> stages = {
        {"copy_recording", false}, {"update_recording", false}, {"delete_recording", false},
        {"pull_changes", false},   {"fetch_recording", false},  {"write_outline", false},
        {"problem_report", true}};
    for (const auto& [stage, unavailable] : stages) {
        SCOPED_TRACE(stage);
        testing::ScratchFolder folder;
        const SealedOperation op(folder.path(), stage, "{}");
        const auto run = [&] {
            processor().process(op.descriptor(), op.trust(), testing::storeNow(),
                                std::make_shared<TranscriptionCancellation>(), {}, {});
        };
        if (unavailable) {
            EXPECT_EQ(testing::thrownCase<CompanionBackendError>(run),
                      CompanionBackendError::Case::backendUnavailable);
        } else {
            EXPECT_EQ(testing::storeRefusal(run), Case::invalidValue);
        }
        // The deriver was never called, so the request key was not unwrapped before the failure.
        EXPECT_EQ(deriver->calls, 0);
        EXPECT_FALSE(fs::exists(op.descriptor().directory / "result.sealed"));
    }
}

// The copy hook receives the opened record and a source that yields the operation's audio pieces
// in order.
TEST_F(HookStageTest, CopyHandsTheRecordAndItsAudioInOrder) {
    testing::ScratchFolder folder;
    const SealedOperation op(folder.path(), "copy_recording", recordPlaintext());
    std::vector<StoreBytes> heard;
    std::string recordingID;
    PrivateBetaOperationHooks hooks;
    hooks.copyRecording = [&](const PrivateBetaRecordingRecord& record, StageAudioSource& audio) {
        recordingID = record.recordingID();
        // Reads pieces 0 to pieceCount − 1 in order, as the audio source requires.
        for (std::int64_t i = 0; i < audio.pieceCount(); ++i) heard.push_back(audio.read(i));
    };
    const Json receipt = answer(withHooks(hooks), op);
    EXPECT_EQ(recordingID, std::string(32, '2'));
    EXPECT_EQ(heard, op.pcm());
    EXPECT_EQ(receipt["version"], "kavri.recording-copy-receipt.v1");
    // The receipt binds the analysis plaintext digest from the manifest.
    EXPECT_EQ(receipt["analysisPlaintextSha256"], op.manifest().analysisPlaintextSHA256());
    // A kept record's digest differs from the one that stands for a deleted record.
    EXPECT_NE(receipt["recordingRecordSha256"],
              PrivateBetaRecordingCopyReceipt::deletedRecordSHA256());
}

// The delete hook is given the operation's recording ID, and the receipt uses the SHA-256 of empty
// input as its record digest.
TEST_F(HookStageTest, DeleteAnswersWithTheDigestOfNoBytes) {
    testing::ScratchFolder folder;
    const SealedOperation op(folder.path(), "delete_recording");
    std::string deleted;
    PrivateBetaOperationHooks hooks;
    hooks.deleteRecording = [&](const std::string& recordingID) { deleted = recordingID; };
    const Json receipt = answer(withHooks(hooks), op);
    EXPECT_EQ(deleted, std::string(32, '2'));
    EXPECT_EQ(receipt["recordingRecordSha256"], Sha256::hexDigest(""));
}

// Each fetched chunk is sealed into its own file. Chunks placed before a failure survive, and the
// rerun leaves them byte-for-byte unchanged.
TEST_F(HookStageTest, FetchedChunksAreSealedOnceAndARerunKeepsEqualFiles) {
    testing::ScratchFolder folder;
    const SealedOperation op(folder.path(), "fetch_recording", fetchPlaintext(3));
    // The chunk reader throws on sequence 5; set to −1 later so no sequence matches.
    int failAt = 5;
    std::vector<std::int64_t> read;
    PrivateBetaOperationHooks hooks;
    hooks.fetchRecording = [&](const std::string&, const PrivateBetaRecordingFetch& fetch) {
        EXPECT_EQ(fetch.firstChunk(), 3);
        // Range 3 to 7, end exclusive: sequences 3, 4, 5 and 6, as the four-chunk answer below
        // shows. Each chunk is 100 bytes of its own sequence number.
        return PrivateBetaRecordingFetchPart{PrivateBetaRecordingFetchPart::Chunks{
            IndexRange{3, 7}, [&](std::int64_t sequence) {
                read.push_back(sequence);
                if (sequence == failAt) throw std::runtime_error("disk gone");
                return StoreBytes(100, static_cast<std::uint8_t>(sequence));
            }}};
    };
    const auto processor = withHooks(hooks);
    // The hook's runtime_error reaches the caller unchanged.
    EXPECT_THROW(answer(processor, op), std::runtime_error);
    const auto file = [&](int sequence) {
        return op.descriptor().directory / (std::to_string(sequence) + ".fetched.sealed");
    };
    // Chunks 3 and 4 were placed before 5 failed; 5 never reached disk and no result was placed.
    EXPECT_TRUE(fs::exists(file(3)));
    EXPECT_TRUE(fs::exists(file(4)));
    EXPECT_FALSE(fs::exists(file(5)));
    EXPECT_FALSE(fs::exists(op.descriptor().directory / "result.sealed"));
    const std::string kept = testing::readStoreFile(file(4));

    failAt = -1;
    const Json fetched = answer(processor, op);
    // The rerun kept chunk 4's file as it was, and the answer lists that file's exact digest.
    EXPECT_EQ(testing::readStoreFile(file(4)), kept);
    // Four chunks, 3 through 6.
    ASSERT_EQ(fetched["chunks"].size(), 4u);
    EXPECT_EQ(fetched["chunks"][1]["ciphertextSha256"],
              operationrecord::sha256Hex(StoreBytes(kept.begin(), kept.end())));
    // Fetched chunk files are readable and writable by the owner only.
    EXPECT_EQ((fs::status(file(6)).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
}

// Each row gives a fetch request and a hook answer the processor refuses as invalidValue, with no
// result placed.
TEST_F(HookStageTest, FetchRefusals) {
    struct Row {
        const char* name;
        std::optional<std::int64_t> firstChunk;
        PrivateBetaRecordingFetchPart part;
        std::function<void(const fs::path&)> prepare;
    };
    const auto chunks = [](std::int64_t start, std::int64_t end) {
        return PrivateBetaRecordingFetchPart{PrivateBetaRecordingFetchPart::Chunks{
            IndexRange{start, end}, [](std::int64_t) { return StoreBytes(100, 1); }}};
    };
    const auto record = [](std::vector<PrivateBetaFetchedChunkInfo> list) {
        return PrivateBetaRecordingFetchPart{
            PrivateBetaRecordingFetchPart::Record{StoreBytes(10, 1), std::move(list)}};
    };
    const std::string digest(64, 'a');
    // Chunk ranges must start at the requested first chunk and must not be empty. A null first
    // chunk needs a record, not chunks, and its chunk list must start at 0; an odd byte count and
    // the oversized entry are refused. A foreign file already at a chunk's name is not
    // overwritten.
    const std::vector<Row> rows = {
        {"range after the first chunk", 3, chunks(4, 6), {}},
        {"empty range", 3, chunks(3, 3), {}},
        {"chunks without a first chunk", std::nullopt, chunks(0, 2), {}},
        {"list from 1", std::nullopt, record({{1, 100, digest}}), {}},
        {"odd chunk", std::nullopt, record({{0, 101, digest}}), {}},
        {"oversized chunk", std::nullopt, record({{0, 960'002, digest}}), {}},
        {"another file at a chunk's name", 3, chunks(3, 4),
         [](const fs::path& folder) { testing::writeStoreFile(folder / "3.fetched.sealed", "x"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::ScratchFolder folder;
        const SealedOperation op(folder.path(), "fetch_recording", fetchPlaintext(row.firstChunk));
        // The prepare step runs inside the operation folder before the job.
        if (row.prepare) row.prepare(op.descriptor().directory);
        PrivateBetaOperationHooks hooks;
        hooks.fetchRecording = [&](const std::string&, const PrivateBetaRecordingFetch&) {
            return row.part;
        };
        EXPECT_EQ(testing::storeRefusal([&] { answer(withHooks(hooks), op); }), Case::invalidValue);
        EXPECT_FALSE(fs::exists(op.descriptor().directory / "result.sealed"));
    }
}

// Copy names open only under the request key, with a copy-name nonce and the sequence in the AAD,
// and the opened text must pass the name rules.
TEST_F(HookStageTest, CopyNamesOpenOnlyAsAdmittedText) {
    testing::ScratchFolder folder;
    const SealedOperation op(folder.path(), "copy_recording", "{}");
    const auto& request = op.manifest().request();
    const StoreBytes random(8, 0x42);
    // The nonce is derived from 8 bytes of random input.
    const auto nonce = Crypto::copyNameNonce(random);
    // The AAD binds the request and sequence 4, the same sequence open passes below.
    const auto sealName = [&](const std::string& name) {
        return Crypto::sealCiphertextThenTag(StoreBytes(name.begin(), name.end()), op.requestKey(),
                                             nonce, Crypto::copyNameAAD(request, 4));
    };
    const auto open = [&](const StoreBytes& sealed, std::span<const std::uint8_t> withNonce) {
        return PrivateBetaOperationInferenceProcessor::openCopyName(
            op.manifest(), op.trust(), *deriver, 4, withNonce, sealed, testing::storeNow());
    };
    // A well-formed name opens to its text.
    EXPECT_EQ(open(sealName("Kitchen meeting"), nonce), "Kitchen meeting");
    struct Row {
        const char* name;
        std::string text;
    };
    // These names open but are refused as text: leading white space, 81 characters, empty, and
    // bytes that are not UTF-8.
    for (const Row& row : std::vector<Row>{{"leading white space", " Kitchen"},
                                           {"81 characters", std::string(81, 'k')},
                                           {"empty", ""},
                                           {"not UTF-8", "\xff\xfe"}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(testing::storeRefusal([&] { open(sealName(row.text), nonce); }),
                  Case::invalidValue);
    }
    // A nonce of the analysis-chunk kind is refused as invalidValue.
    const auto foreign = Crypto::analysisChunkNonce(0);
    EXPECT_EQ(testing::storeRefusal([&] { open(sealName("Kitchen"), foreign); }),
              Case::invalidValue);
    // A name sealed for op, opened with the fixture's other operation's manifest and trust, is
    // refused as invalidValue.
    EXPECT_EQ(testing::storeRefusal([&] {
                  PrivateBetaOperationInferenceProcessor::openCopyName(
                      operation.manifest(), operation.trust(), *deriver, 4, nonce,
                      sealName("Kitchen"), testing::storeNow());
              }),
              Case::invalidValue);
}

// The outline hook is handed the run from the request, and its answer must name that run's prompt
// digest.
TEST_F(HookStageTest, NotesMustComeFromTheRunThatWasAsked) {
    Json request = Json::object();
    request["schema"] = PrivateBetaOutlineRequest::schema;
    request["run"] = notesFixtures::run().json();
    testing::ScratchFolder folder;
    const SealedOperation op(folder.path(), "write_outline", JsonWriter::platformStyle(request));
    // A written outline whose format and prompt digest match the fixture run and whose outline
    // body is {"title":"Plan"}.
    PrivateBetaWrittenOutline written{"rev-1",
                                      "local:llama",
                                      "b42",
                                      std::string(64, 'a'),
                                      notesFixtures::run().formatID(),
                                      notesFixtures::run().promptSHA256(),
                                      std::nullopt,
                                      std::nullopt,
                                      "v3",
                                      "temperature 0.2",
                                      R"({"title":"Plan"})"};
    PrivateBetaOperationHooks hooks;
    hooks.writeOutline = [&](const std::string&, const OutlineRun& run,
                             const std::shared_ptr<TranscriptionCancellation>&) {
        // The run parsed from the request equals the fixture run.
        EXPECT_EQ(run, notesFixtures::run());
        return written;
    };
    // With a prompt digest other than the run's, the answer is refused before it is sealed.
    written.promptSHA256 = std::string(64, 'f');
    EXPECT_EQ(testing::storeRefusal([&] { answer(withHooks(hooks), op); }), Case::invalidValue);
    written.promptSHA256 = notesFixtures::run().promptSHA256();
    // With the run's digest, the answer is sealed and its outline opens as JSON.
    EXPECT_EQ(answer(withHooks(hooks), op)["outline"]["title"], "Plan");
}

// A pull answer is checked against change, completeness and review rules before it is sealed.
TEST_F(HookStageTest, PullAnswersAreCheckedBeforeTheyAreSealed) {
    const auto changes = [](std::int64_t count) {
        std::vector<PrivateBetaRecordingChange> list;
        // Changes numbered 1 to count, each a title change to "Kitchen" a minute before now.
        for (std::int64_t sequence = 1; sequence <= count; ++sequence) {
            list.emplace_back(sequence, std::string(32, '2'),
                              PrivateBetaRecordingChange::Title{std::nullopt, "Kitchen"},
                              testing::storeNow() - std::chrono::minutes(1));
        }
        return list;
    };
    const auto pullAnswer = [](std::vector<PrivateBetaRecordingChange> list, bool complete,
                               std::int64_t decidedThrough, std::vector<std::int64_t> reviews) {
        return PrivateBetaRecordingPullAnswer{"Kavri Laptop",
                                              std::string(32, 'f'),
                                              std::move(list),
                                              complete,
                                              {},
                                              decidedThrough,
                                              std::move(reviews),
                                              PrivateBetaComputerState(true, std::nullopt),
                                              std::nullopt,
                                              {},
                                              std::nullopt};
    };
    struct Row {
        const char* name;
        PrivateBetaRecordingPullAnswer answer;
        bool admitted;
    };
    // 64 changes pass while 65 do not; an incomplete answer must carry changes. Reviews must be
    // distinct and must not pass proposalsDecidedThrough.
    const std::vector<Row> rows = {
        {"64 changes, more to come", pullAnswer(changes(64), false, 0, {}), true},
        {"65 changes", pullAnswer(changes(65), false, 0, {}), false},
        {"complete with none", pullAnswer({}, true, 0, {}), true},
        {"incomplete with none", pullAnswer({}, false, 0, {}), false},
        {"reviews 1 and 2 through 2", pullAnswer({}, true, 2, {1, 2}), true},
        {"reviews 1 and 1", pullAnswer({}, true, 2, {1, 1}), false},
        {"review 3 through 2", pullAnswer({}, true, 2, {3}), false},
    };
    // The pull request comes from test data; its device name is "Phone", as the hook checks.
    const std::string pull = testing::testDataBytes("fuzz/RecordingPull/first-pull");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::ScratchFolder folder;
        const SealedOperation op(folder.path(), "pull_changes", pull);
        PrivateBetaOperationHooks hooks;
        hooks.pullChanges = [&](const PrivateBetaRecordingPull& asked) {
            EXPECT_EQ(asked.deviceName(), "Phone");
            return row.answer;
        };
        if (row.admitted) {
            const Json answered = answer(withHooks(hooks), op);
            EXPECT_EQ(answered["version"], "kavri.recording-changes.v1");
            EXPECT_EQ(answered["changes"].size(), row.answer.changes.size());
            EXPECT_EQ(answered["complete"], row.answer.complete);
        } else {
            EXPECT_EQ(testing::storeRefusal([&] { answer(withHooks(hooks), op); }),
                      Case::invalidValue);
            EXPECT_FALSE(fs::exists(op.descriptor().directory / "result.sealed"));
        }
    }
}

// The update hook receives the opened record; the problem-report hook receives the manifest and
// the answer's creation time.
TEST_F(HookStageTest, UpdateAndProblemReportAnswerThroughTheirHooks) {
    {
        testing::ScratchFolder folder;
        const SealedOperation op(folder.path(), "update_recording", recordPlaintext());
        std::string updated;
        PrivateBetaOperationHooks hooks;
        hooks.updateRecording = [&](const PrivateBetaRecordingRecord& record) {
            updated = record.recordingID();
        };
        const Json receipt = answer(withHooks(hooks), op);
        EXPECT_EQ(updated, std::string(32, '2'));
        EXPECT_EQ(receipt["version"], "kavri.recording-copy-receipt.v1");
        // The update receipt carries a real record digest, not the empty-input digest used for
        // deletes.
        EXPECT_NE(receipt["recordingRecordSha256"], Sha256::hexDigest(""));
    }
    {
        testing::ScratchFolder folder;
        const SealedOperation op(folder.path(), "problem_report");
        std::optional<std::chrono::system_clock::time_point> askedAt;
        PrivateBetaOperationHooks hooks;
        hooks.problemReport = [&](const PrivateBetaAnalysisManifest& manifest,
                                  std::chrono::system_clock::time_point createdAt) {
            // Keeps the creation time the processor handed in, to check its bounds below.
            askedAt = createdAt;
            return PrivateBetaProblemReportPart(manifest, "Kavri", "1.0", Json::object(), false,
                                                true, createdAt);
        };
        const Json part = answer(withHooks(hooks), op);
        EXPECT_EQ(part["version"], "kavri.problem-report-part.v1");
        // The creation time of the answer: the later of now and the request's creation.
        ASSERT_TRUE(askedAt.has_value());
        // It lies between the request's creation and now, as the later of the two would.
        EXPECT_GE(*askedAt, op.manifest().request().createdAt());
        EXPECT_LE(*askedAt, testing::storeNow());
    }
}

// Cancellation is checked between chunks: the chunk being read when cancel is called is still
// placed, and no later chunk is read.
TEST_F(HookStageTest, ACancelledFetchStopsBetweenChunks) {
    testing::ScratchFolder folder;
    const SealedOperation op(folder.path(), "fetch_recording", fetchPlaintext(3));
    const auto cancellation = std::make_shared<TranscriptionCancellation>();
    std::vector<std::int64_t> read;
    PrivateBetaOperationHooks hooks;
    hooks.fetchRecording = [&](const std::string&, const PrivateBetaRecordingFetch&) {
        return PrivateBetaRecordingFetchPart{PrivateBetaRecordingFetchPart::Chunks{
            IndexRange{3, 7}, [&](std::int64_t sequence) {
                read.push_back(sequence);
                // Cancels while sequence 4 is being read; that chunk is still returned.
                if (sequence == 4) cancellation->cancel();
                return StoreBytes(100, static_cast<std::uint8_t>(sequence));
            }}};
    };
    // Cancellation surfaces as inferenceCancelled, not as a store refusal.
    EXPECT_EQ(testing::thrownCase<CompanionBackendError>(
                  [&] { answer(withHooks(hooks), op, cancellation); }),
              CompanionBackendError::Case::inferenceCancelled);
    // Only 3 and 4 were read, so the check comes before each next chunk.
    EXPECT_EQ(read, (std::vector<std::int64_t>{3, 4}));
    EXPECT_TRUE(fs::exists(op.descriptor().directory / "4.fetched.sealed"));
    EXPECT_FALSE(fs::exists(op.descriptor().directory / "5.fetched.sealed"));
    EXPECT_FALSE(fs::exists(op.descriptor().directory / "result.sealed"));
}

// Files written while it lives may not grow past limit bytes; a longer write fails (EFBIG)
// instead of raising SIGXFSZ. Works for every user, the owner of the folder included.
class FileSizeLimit {
  public:
    // Keeps the current file-size limits and the SIGXFSZ handler, then lowers only the soft limit
    // and keeps the hard one, so the destructor can raise the limit back.
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &kept_);
        keptSignal_ = std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit lowered { limit, kept_.rlim_max };
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Puts back the kept limits and handler, in the order the constructor changed them.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &kept_);
        std::signal(SIGXFSZ, keptSignal_);
    }
    // Not copyable, so the restore runs once.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    struct rlimit kept_ {};
    void (*keptSignal_)(int) = nullptr;
};

// A chunk write that fails midway leaves no file behind, and a later run places the chunk whole.
TEST_F(HookStageTest, AFailingWriteLeavesNothingUnderAFetchedChunksName) {
    testing::ScratchFolder folder;
    const SealedOperation op(folder.path(), "fetch_recording", fetchPlaintext(3));
    PrivateBetaOperationHooks hooks;
    hooks.fetchRecording = [&](const std::string&, const PrivateBetaRecordingFetch&) {
        return PrivateBetaRecordingFetchPart{PrivateBetaRecordingFetchPart::Chunks{
            IndexRange{3, 4}, [](std::int64_t) { return StoreBytes(4'000, 7); }}};
    };
    // The folder's entry names before the failing run, sorted so the lists can be compared.
    const auto before = [&] {
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(op.descriptor().directory)) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }();
    {
        // The sealed chunk is 4,016 bytes; only 1,000 fit.
        const FileSizeLimit limit(1'000);
        // The chunk write hits the 1,000-byte limit and throws; the limit is lifted when the block
        // ends.
        EXPECT_ANY_THROW(answer(withHooks(hooks), op));
    }
    std::vector<fs::path> after;
    for (const auto& entry : fs::directory_iterator(op.descriptor().directory)) {
        after.push_back(entry.path().filename());
    }
    std::sort(after.begin(), after.end());
    // No partial or extra file remains: the folder holds the same names as before.
    EXPECT_EQ(after, before);
    // Once the disk takes the bytes again, the same job places the chunk whole.
    EXPECT_EQ(answer(withHooks(hooks), op)["chunks"].size(), 1u);
    // The placed file holds exactly the sealed chunk, 4,000 plaintext bytes grown to 4,016.
    EXPECT_EQ(fs::file_size(op.descriptor().directory / "3.fetched.sealed"), 4'016u);
}

// identify_speakers runs the speaker engine over the whole audio and seals a speaker result; the
// transcription engine is left alone.
TEST_F(ProcessorTest, SpeakerStagesRoundTripThroughTheSpeakerEngine) {
    auto speaker = std::make_shared<testing::FakeSpeakerEngine>("local:speakers");
    // Two turns for speakers 0 and 1, from 0 to 400 and from 400 to 900.
    speaker->turns = {SpeakerTurnSpan(0, 400, 0, std::nullopt),
                      SpeakerTurnSpan(400, 900, 1, std::nullopt)};
    const auto withSpeaker = processor(nullptr, nullptr, speaker);
    testing::ScratchFolder folder;
    const SealedOperation op(folder.path(), "identify_speakers");
    const auto placed = withSpeaker.process(op.descriptor(), op.trust(), testing::storeNow(),
                                            std::make_shared<TranscriptionCancellation>(), {}, {});
    EXPECT_EQ(speaker->runs, 1);
    // The speaker engine heard both chunks whole, the same byte count as transcription.
    EXPECT_EQ(speaker->heardBytes, 2u * 2 * framesPerChunk);
    const PrivateBetaEncryptedResult result(Json::parse(testing::readStoreFile(placed.resultFile)),
                                            testing::storeNow());
    const auto& request = op.manifest().request();
    const PrivateBetaResultCryptographicContext context(request, op.manifest().manifestSHA256(),
                                                        result.createdAt(), request.expiresAt());
    const Json opened =
        Json::parse(Crypto::openCiphertextThenTag(result.ciphertext(), op.requestKey(),
                                                  result.nonce(), Crypto::resultAAD(context))
                        .exposedCopy());
    EXPECT_EQ(opened["version"], "kavri.private-beta-speaker-result.v1");
    // The transcription engine never ran for this stage.
    EXPECT_EQ(engine->runs, 0);
}

// Refusals before the stage runs place no result.
TEST_F(ProcessorTest, RefusalsBeforeTheStagePlaceNothing) {
    {
        // A trust that ends before the request cannot admit it.
        const auto trust = operation.trust();
        // The trust ends 5 minutes after now, which the existing comment says is before the
        // request ends.
        const PrivateBetaOperationalTrust shortTrust(
            trust.sessionID(), trust.transcriptSHA256(), trust.mobileDeviceKeyID(),
            trust.desktopDeviceKeyID(), trust.mobileRecordSigningPublicKey(),
            trust.mobileKeyAgreementPublicKey(), trust.mobileTLSKeySHA256(),
            trust.desktopTLSKeySHA256(), testing::storeNow() + std::chrono::minutes(5));
        // The short trust refuses the request as invalidValue, and the engine never runs.
        EXPECT_EQ(testing::storeRefusal([&] { process(shortTrust); }), Case::invalidValue);
        EXPECT_EQ(engine->runs, 0);
    }
    {
        // Audio whose pieces open but do not give the declared plaintext.
        testing::ScratchFolder folder;
        // The true flag builds audio whose pieces open but do not give the plaintext the manifest
        // declares, refused as cryptographicFailure.
        const SealedOperation foreign(folder.path(), "transcribe", {}, true);
        EXPECT_EQ(testing::storeRefusal([&] {
                      processor().process(foreign.descriptor(), foreign.trust(),
                                          testing::storeNow(),
                                          std::make_shared<TranscriptionCancellation>(), {}, {});
                  }),
                  Case::cryptographicFailure);
        EXPECT_FALSE(fs::exists(foreign.descriptor().directory / "result.sealed"));
    }
    {
        // A descriptor that names another manifest.
        auto descriptor = operation.descriptor();
        // The descriptor names a manifest digest other than the stored manifest's.
        descriptor.manifestSHA256 = std::string(64, 'b');
        EXPECT_EQ(testing::storeRefusal([&] {
                      processor().process(descriptor, operation.trust(), testing::storeNow(),
                                          std::make_shared<TranscriptionCancellation>(), {}, {});
                  }),
                  Case::invalidValue);
    }
    // None of the refusals placed the fixture operation's result.
    EXPECT_FALSE(fs::exists(resultFile()));
}

// Rebuilds the result nonce, AAD and ciphertext from vector fields alone and compares each one to
// the vector.
TEST_F(ProcessorTest, ResultSealingMatchesIndependentVectors) {
    const Json vector = testing::testDataJson("jobs/result-sealing-vectors.json");
    // Starts from the fixture request and overwrites its ID and both times with the vector's, so
    // the context depends only on vector values.
    Json requestJson = operation.manifest().request().json();
    requestJson["requestId"] = vector["requestId"];
    requestJson["createdAtUtc"] = vector["requestCreatedAtUtc"];
    requestJson["expiresAtUtc"] = vector["expiresAtUtc"];
    const PrivateBetaOperationRequest request(requestJson);
    const std::string manifestSHA256 = vector["manifestSha256"];
    // The result's creation and expiry times are taken from the vector.
    const PrivateBetaResultCryptographicContext context(
        request, manifestSHA256,
        testing::storeTime(vector["createdAtUtc"].get<std::string>().c_str()),
        testing::storeTime(vector["expiresAtUtc"].get<std::string>().c_str()));
    const auto nonce = Crypto::resultNonce(manifestSHA256);
    const auto aad = Crypto::resultAAD(context);
    // Both the nonce and the AAD digest match the vector before any sealing.
    EXPECT_EQ(base64Encode(nonce), vector["nonce"]);
    EXPECT_EQ(operationrecord::sha256Hex(aad), vector["aeadAadSha256"]);
    const std::string plaintext = vector["plaintext"];
    // Seals the vector plaintext under a fixed 32-byte key with that nonce and AAD.
    const auto ciphertext = Crypto::sealCiphertextThenTag(
        StoreBytes(plaintext.begin(), plaintext.end()), StoreBytes(32, 0x11), nonce, aad);
    // Sealing is deterministic for these inputs: the ciphertext and its digest equal the vector's.
    EXPECT_EQ(base64Encode(ciphertext), vector["ciphertext"]);
    EXPECT_EQ(operationrecord::sha256Hex(ciphertext), vector["ciphertextSha256"]);
}

}  // namespace
}  // namespace kavri::privatebetaoperationinferenceprocessortest
