#include "backend/jobs/PrivateBetaOperationInferenceProcessor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/jobs/SealedOperationAudio.hpp"
#include "backend/jobs/StoredResultUnreadable.hpp"
#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "backend/models/testing/FakeStageEngines.hpp"
#include "backend/protocol/PrivateBetaPairWrappingContext.hpp"
#include "backend/protocol/PrivateBetaResultCryptographicContext.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using Crypto = PrivateBetaOperationCrypto;
using Segment = PrivateBetaTranscriptSegment;
using testing::StoreBytes;
using Case = PrivateBetaOperationError::Case;

constexpr std::int64_t framesPerChunk = 8000;

// A fixed pair wrapping key, whatever the phone's key.
class FixedPairKey : public PrivateBetaPairKeyDeriving {
  public:
    SecretBytes derivePairWrappingKey(std::span<const std::uint8_t>,
                                      const PrivateBetaPairWrappingContext&) const override {
        ++calls;
        return SecretBytes(StoreBytes(32, 0x22));
    }
    mutable int calls = 0;
};

// Signs with a fixed 70-byte pattern and keeps the message it signed.
class RecordingSigner : public PrivateBetaRecordSigning {
  public:
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const override {
        signed_.assign(message.begin(), message.end());
        return StoreBytes(70, 0x30);
    }
    mutable std::vector<std::uint8_t> signed_;
};

// A loud square wave of frames frames, so the runner hears speech.
StoreBytes loudPCM(std::int64_t frames, std::uint8_t phase) {
    StoreBytes bytes(static_cast<std::size_t>(frames) * 2);
    for (std::size_t frame = 0; frame < static_cast<std::size_t>(frames); ++frame) {
        const std::int16_t sample = ((frame + phase) / 8) % 2 == 0 ? 12000 : -12000;
        bytes[frame * 2] = static_cast<std::uint8_t>(sample & 0xFF);
        bytes[frame * 2 + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xFF);
    }
    return bytes;
}

// One transcription operation sealed as the phone seals it, stored completely.
class SealedOperation {
  public:
    explicit SealedOperation(const fs::path& root, std::int64_t chunkCount = 2)
        : shape_{std::string(32, '7'), testing::storeNow() - std::chrono::minutes(1),
                 testing::storeNow() + std::chrono::hours(2), chunkCount, framesPerChunk},
          plain_(shape_, testing::storeNow()),
          store_(root) {
        for (std::int64_t sequence = 0; sequence < chunkCount; ++sequence) {
            pcm_.push_back(loudPCM(framesPerChunk, static_cast<std::uint8_t>(sequence)));
        }
        manifest_.emplace(manifestJson(), testing::storeNow());
        store_.admitManifest(*manifest_);
        for (std::int64_t sequence = 0; sequence < chunkCount; ++sequence) {
            store_.admitChunk(chunk(sequence), *manifest_);
        }
        descriptor_ = store_.completedDescriptor(*manifest_);
    }

    const PrivateBetaAnalysisManifest& manifest() const { return *manifest_; }
    const PrivateBetaCompletedOperationDescriptor& descriptor() const { return descriptor_; }
    PrivateBetaOperationalTrust trust() const { return plain_.trust(); }
    const StoreBytes& requestKey() const { return requestKey_; }
    const std::vector<StoreBytes>& pcm() const { return pcm_; }
    PrivateBetaPersistentOperationStore& store() { return store_; }
    StoreBytes sealedChunk(std::int64_t sequence) const {
        const auto& request = plain_.manifest().request();
        const std::int64_t start = sequence * framesPerChunk;
        return Crypto::sealCiphertextThenTag(
            pcm_[static_cast<std::size_t>(sequence)], requestKey_,
            Crypto::analysisChunkNonce(sequence),
            Crypto::analysisChunkAAD(request, sequence, start, start + framesPerChunk));
    }

  private:
    Json manifestJson() const {
        const auto& request = plain_.manifest().request();
        Json json = plain_.manifest().json();
        Sha256 whole;
        for (const auto& piece : pcm_) whole.update(piece.data(), piece.size());
        json["analysisPlaintextSha256"] = lowerHex(whole.finish());
        const StoreBytes keyWrapNonce(12, 0x0d);
        json["wrappedRequestKey"] = base64Encode(Crypto::sealCiphertextThenTag(
            requestKey_, StoreBytes(32, 0x22), keyWrapNonce, Crypto::requestKeyWrapAAD(request)));
        for (std::size_t i = 0; i < pcm_.size(); ++i) {
            json["chunks"][i]["ciphertextSha256"] =
                operationrecord::sha256Hex(sealedChunk(static_cast<std::int64_t>(i)));
        }
        return json;
    }

    PrivateBetaAnalysisChunk chunk(std::int64_t sequence) const {
        Json payload = manifest_->chunks().at(static_cast<std::size_t>(sequence)).json();
        payload.erase("ciphertextByteCount");
        payload["version"] = "kavri.private-beta-operation.v1";
        payload["frameType"] = "chunk";
        payload["requestId"] = shape_.requestID;
        return PrivateBetaAnalysisChunk(payload, sealedChunk(sequence));
    }

    testing::StoreOperationShape shape_;
    testing::StoreOperation plain_;
    PrivateBetaPersistentOperationStore store_;
    StoreBytes requestKey_ = StoreBytes(32, 0x11);
    std::vector<StoreBytes> pcm_;
    std::optional<PrivateBetaAnalysisManifest> manifest_;
    PrivateBetaCompletedOperationDescriptor descriptor_;
};

class ProcessorTest : public ::testing::Test {
  protected:
    ProcessorTest()
        : engine(std::make_shared<testing::FakeTranscriptionEngine>("local:parakeet")),
          deriver(std::make_shared<FixedPairKey>()),
          signer(std::make_shared<RecordingSigner>()),
          operation(root.path()) {
        engine->result = TranscriptionEngineResult{.segments = {Segment(0, 400, "Hej", {})},
                                                   .provenance = engine->own,
                                                   .device = std::nullopt,
                                                   .module = "bundled",
                                                   .languageRuns = {}};
    }

    PrivateBetaOperationInferenceProcessor processor() const {
        auto held = engine;
        EngineRegistry<TranscriptionEngine> engines("local:parakeet", std::nullopt, nullptr,
                                                    {{"local:parakeet", [held] { return held; }}});
        return PrivateBetaOperationInferenceProcessor(
            deriver, std::move(engines),
            ActiveBackendStore(state.path(), EngineStage::transcription), signer, nullptr);
    }

    PrivateBetaWorkerResultDescriptor process(
        std::optional<PrivateBetaOperationalTrust> trust = std::nullopt,
        const PrivateBetaOperationInferenceProcessor::LinesCallback& lines = {}) {
        return processor().process(operation.descriptor(), trust.value_or(operation.trust()),
                                   testing::storeNow(),
                                   std::make_shared<TranscriptionCancellation>(), {}, lines);
    }

    fs::path resultFile() const { return operation.descriptor().directory / "result.sealed"; }

    testing::ScratchFolder root;
    testing::ScratchFolder state;
    std::shared_ptr<testing::FakeTranscriptionEngine> engine;
    std::shared_ptr<FixedPairKey> deriver;
    std::shared_ptr<RecordingSigner> signer;
    SealedOperation operation;
};

TEST_F(ProcessorTest, TranscriptionIsSealedUnderTheRequestKeyAndPlacedOnce) {
    const auto answer = process();
    EXPECT_EQ(engine->runs, 1);
    EXPECT_EQ(engine->heardBytes, 2u * 2 * framesPerChunk);
    EXPECT_EQ(answer.resultFile, resultFile());
    EXPECT_EQ(answer.requestID, operation.manifest().request().requestID());
    EXPECT_EQ(answer.manifestSHA256, operation.manifest().manifestSHA256());

    const PrivateBetaEncryptedResult result(Json::parse(testing::readStoreFile(resultFile())),
                                            testing::storeNow());
    EXPECT_EQ(result.ciphertextSHA256(), answer.ciphertextSHA256);
    EXPECT_EQ(result.nonce(), Crypto::resultNonce(operation.manifest().manifestSHA256()));
    EXPECT_EQ(result.senderDeviceKeyID(), operation.manifest().request().recipientDeviceKeyID());
    EXPECT_EQ(result.recordSignature(), StoreBytes(70, 0x30));
    EXPECT_EQ(signer->signed_, Crypto::resultRecordSignatureMessage(result));
    const auto& request = operation.manifest().request();
    const PrivateBetaResultCryptographicContext context(
        request, operation.manifest().manifestSHA256(), result.createdAt(), request.expiresAt());
    const auto aad = Crypto::resultAAD(context);
    EXPECT_EQ(result.aadSHA256(), operationrecord::sha256Hex(aad));
    const auto plaintext = Crypto::openCiphertextThenTag(
        result.ciphertext(), operation.requestKey(), result.nonce(), aad);
    const Json opened = Json::parse(plaintext.exposedCopy());
    EXPECT_EQ(opened["version"], "kavri.private-beta-transcription-result.v1");
    EXPECT_EQ(opened["segments"].size(), 1u);
    EXPECT_TRUE(fs::exists(root / "finished" / request.requestID()));
}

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
    const int derivations = deriver->calls;
    EXPECT_EQ(process(expiredTrust), first);
    EXPECT_EQ(engine->runs, 1);
    EXPECT_EQ(deriver->calls, derivations);
    EXPECT_EQ(testing::readStoreFile(resultFile()), stored);
}

TEST_F(ProcessorTest, ForeignOrOversizedStoredResultsAreLeftInPlace) {
    struct Row {
        const char* name;
        std::function<std::string(const std::string&)> damage;
        std::optional<StoredResultUnreadable::Case> expected;
    };
    process();
    const std::string good = testing::readStoreFile(resultFile());
    const std::vector<Row> rows = {
        {"other pairing transcript",
         [](const std::string& bytes) {
             Json json = Json::parse(bytes);
             json["pairingTranscriptSha256"] = std::string(64, 'c');
             return JsonWriter::platformStyle(json);
         },
         StoredResultUnreadable::Case::anotherOperation},
        {"other ciphertext than the tombstone's",
         [](const std::string& bytes) {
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
             return std::string(PrivateBetaPersistentOperationStore::maximumResultBytes + 1, ' ');
         },
         StoredResultUnreadable::Case::notAResultRecord},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string damaged = row.damage(good);
        testing::writeStoreFile(resultFile(), damaged);
        EXPECT_EQ(testing::thrownCase<StoredResultUnreadable>([&] { process(); }), row.expected);
        EXPECT_EQ(testing::readStoreFile(resultFile()), damaged);
    }
    EXPECT_EQ(engine->runs, 1);
}

TEST_F(ProcessorTest, ATombstoneOfAnotherResultPlacesNothing) {
    // Another result of this request was sealed once: its tombstone stands.
    const auto finished = root / "finished";
    fs::create_directory(finished);
    fs::permissions(finished, fs::perms::owner_all, fs::perm_options::replace);
    Json tombstone = Json::object();
    tombstone["expiresAtUtc"] =
        PrivateBetaOperationUTC::string(operation.manifest().request().expiresAt());
    tombstone["manifestSha256"] = operation.manifest().manifestSHA256();
    tombstone["requestId"] = operation.manifest().request().requestID();
    tombstone["resultCiphertextSha256"] = std::string(64, 'd');
    tombstone["version"] = "kavri.finished-operation.v1";
    testing::writeStoreFile(finished / operation.manifest().request().requestID(),
                            JsonWriter::platformStyle(tombstone));
    EXPECT_EQ(testing::storeRefusal([&] { process(); }), Case::invalidValue);
    EXPECT_FALSE(fs::exists(resultFile()));
}

TEST_F(ProcessorTest, ProvisionalLinesAreSealedForThePhone) {
    struct Report {
        std::int64_t completed;
        std::vector<Segment> finished;
    };
    struct Row {
        const char* name;
        std::vector<Report> reports;
        // The lines each sent message carries, as the texts of its lines.
        std::vector<std::vector<std::string>> sent;
    };
    const Segment a(0, 100, "a", {}), b(100, 200, "b", {}), c(200, 300, "c", {});
    const std::vector<Row> rows = {
        {"five then three starts over", {{5, {a}}, {3, {b}}}, {{"a"}, {"b"}}},
        {"zero twice keeps appending", {{0, {a}}, {0, {b}}}, {{"a"}, {"a", "b"}}},
        {"none gathered sends nothing", {{1, {}}, {2, {}}}, {}},
        {"a report without lines after lines still goes",
         {{1, {a}}, {2, {}}, {3, {c}}},
         {{"a"}, {"a"}, {"a", "c"}}},
    };
    struct ReportingEngine : testing::FakeTranscriptionEngine {
        using FakeTranscriptionEngine::FakeTranscriptionEngine;
        TranscriptionEngineResult transcribe(
            std::span<const std::uint8_t> audio, std::string_view language,
            const std::shared_ptr<TranscriptionCancellation>& cancel,
            const EngineProgressCallback& progress) override {
            for (const auto& report : reports) {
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
        auto reporting = std::make_shared<ReportingEngine>("local:parakeet");
        reporting->result = engine->result;
        reporting->reports = row.reports;
        engine = reporting;
        std::vector<PrivateBetaSealedLines> sent;
        testing::CapturedLog log;
        processor().process(fresh.descriptor(), fresh.trust(), testing::storeNow(),
                            std::make_shared<TranscriptionCancellation>(), {},
                            [&](const PrivateBetaSealedLines& lines) { sent.push_back(lines); });
        ASSERT_EQ(sent.size(), row.sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto aad =
                Crypto::provisionalLinesAAD(fresh.manifest().request(), sent[i].completed());
            const Json opened =
                Json::parse(Crypto::openCiphertextThenTag(sent[i].ciphertext(), fresh.requestKey(),
                                                          sent[i].nonce(), aad)
                                .exposedCopy());
            std::vector<std::string> texts;
            for (const auto& line : opened) texts.push_back(line["text"]);
            EXPECT_EQ(texts, row.sent[i]);
        }
        std::vector<std::string> debug;
        for (const auto& line : log.messages(KavriLog::Level::debug)) {
            if (line.starts_with("transcription step ")) debug.push_back(line);
        }
        ASSERT_EQ(debug.size(), row.reports.size());
        EXPECT_TRUE(debug.back().ends_with(row.sent.empty() ? "none sent" : "sent"));
    }
}

TEST_F(ProcessorTest, SealedAudioReadsEachPieceOnceInOrderAndChecksTheWhole) {
    const auto audio = [&] {
        return SealedOperationAudio(SecretBytes(operation.requestKey()), operation.descriptor(),
                                    operation.manifest());
    };
    {
        auto source = audio();
        EXPECT_EQ(source.pieceCount(), 2);
        EXPECT_EQ(source.frameCount(), 2 * framesPerChunk);
        EXPECT_EQ(testing::storeRefusal([&] { source.read(1); }), Case::invalidValue);
        EXPECT_EQ(source.read(0), operation.pcm()[0]);
        EXPECT_EQ(testing::storeRefusal([&] { source.read(0); }), Case::invalidValue);
        EXPECT_EQ(source.read(1), operation.pcm()[1]);
        EXPECT_EQ(testing::storeRefusal([&] { source.read(2); }), Case::invalidValue);
    }
    {
        // Another key does not open the pieces, and a failed read keeps the position.
        SealedOperationAudio source(SecretBytes(StoreBytes(32, 0x12)), operation.descriptor(),
                                    operation.manifest());
        EXPECT_EQ(testing::storeRefusal([&] { source.read(0); }), Case::cryptographicFailure);
    }
    {
        // A chunk file of another size is refused before it is opened.
        const auto file = operation.descriptor().chunkFiles[0];
        const std::string kept = testing::readStoreFile(file);
        testing::writeStoreFile(file, kept + "x");
        auto source = audio();
        EXPECT_EQ(testing::storeRefusal([&] { source.read(0); }), Case::invalidValue);
        testing::writeStoreFile(file, kept.substr(0, kept.size() - 1) + "x");
        EXPECT_EQ(testing::storeRefusal([&] { source.read(0); }), Case::invalidValue);
        testing::writeStoreFile(file, kept);
        EXPECT_EQ(source.read(0), operation.pcm()[0]);
    }
}

}  // namespace
}  // namespace kavri
