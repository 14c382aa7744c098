/*
 * Exercises the persistent operation store's queries, acknowledgement admission and removals
 * against a real scratch folder. Each test builds operations through the StoreOperation helper,
 * feeds their manifest, chunks, trust, optional recording record and sealed result into the store,
 * and then checks what the queries report and which files the sweeps leave. Refusals are checked
 * through storeRefusal, which gives the error case raised. Tombstones under "finished" are
 * rewritten as JSON to stage what a job killed partway would leave. LockHoldingChild keeps an
 * operation's running.lock held while it is in scope, so removals that respect holds skip that
 * folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/LockHoldingChild.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::privatebetaoperationstorequeriestest {
namespace {

using testing::readStoreFile;
using testing::StoreOperation;
using testing::StoreOperationShape;
using testing::storeRefusal;
using testing::storeTime;
using testing::writeStoreFile;
using Admission = PrivateBetaOperationAdmission;
using Case = PrivateBetaOperationError::Case;
using Store = PrivateBetaPersistentOperationStore;
using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

// Reads happen one hour after creation, so the default expiry of 14:00 leaves operations readable,
// and expiries of 12:00 or 13:00 can be crossed by later sweep times.
const auto createdAt = storeTime("2025-03-01T10:00:00.000Z");
const auto readAt = storeTime("2025-03-01T11:00:00.000Z");

// Thirty-one zeros plus one character make the 32-character identifiers the store checks with
// isRequestID. Tests tell their operations apart only by that last character, so rows that share
// one store must each pick a different one.
std::string requestID(char digit) {
    return std::string(31, '0') + digit;
}

// Every test gets its own empty scratch folder and a store rooted there, so folder names and
// tombstones never carry over between tests.
class QueriesFixture : public ::testing::Test {
  protected:
    testing::ScratchFolder scratch;
    Store store{scratch.path()};

    // The helper's read time is the earlier of readAt and one millisecond before expiry, so an
    // operation that is already expired at readAt can still be built. For example, an expiry of
    // 10:30 gives min(11:00, 10:29:59.999) = 10:29:59.999.
    static StoreOperation operation(char digit, const char* expires = "2025-03-01T14:00:00.000Z",
                                    std::int64_t chunks = 4, bool copy = false) {
        return StoreOperation(
            StoreOperationShape{requestID(digit), createdAt, storeTime(expires), chunks, 160, copy},
            std::min(readAt, storeTime(expires) - std::chrono::milliseconds(1)));
    }

    fs::path folder(const StoreOperation& op) const { return scratch / op.requestID(); }

    // The manifest must come first: every chunk, trust and record admission is checked against it.
    // Trust is admitted at the creation time, and only copies (shape().copy) carry a recording
    // record.
    void admitAll(const StoreOperation& op) {
        store.admitManifest(op.manifest());
        for (std::int64_t s = 0; s < op.shape().chunkCount; ++s)
            store.admitChunk(op.chunk(s), op.manifest());
        store.admitOperationalTrust(op.trust(), op.manifest(), op.shape().createdAt);
        if (op.shape().copy) store.admitRecordingRecord(op.recordingRecord(), op.manifest());
    }

    // Admitted, with its result sealed through the store.
    void answer(const StoreOperation& op, std::uint8_t fill = 1) {
        admitAll(op);
        store.admitEncryptedResult(op.result(op.shape().createdAt, fill), op.manifest());
    }
};

// Before any manifest, operationDirectory(..., false) refuses, so the query throws instead of
// reporting every sequence as missing.
TEST_F(QueriesFixture, MissingChunksAndRecordingRecord) {
    const StoreOperation op = operation('1');
    EXPECT_EQ(storeRefusal([&] { store.missingSequences(op.manifest()); }), Case::invalidValue);
    store.admitManifest(op.manifest());
    EXPECT_EQ(store.missingSequences(op.manifest()), (std::vector<std::int64_t>{0, 1, 2, 3}));
    store.admitChunk(op.chunk(0), op.manifest());
    store.admitChunk(op.chunk(2), op.manifest());
    EXPECT_EQ(store.missingSequences(op.manifest()), (std::vector<std::int64_t>{1, 3}));
    // A directory under a chunk's name counts as present, but requireOwnerOnlyFile refuses it, so
    // the whole query fails rather than skipping that entry.
    fs::create_directory(folder(op) / "1.chunk.sealed");
    EXPECT_EQ(storeRefusal([&] { store.missingSequences(op.manifest()); }), Case::invalidValue);
    fs::remove(folder(op) / "1.chunk.sealed");
    for (std::int64_t s : {1, 3}) store.admitChunk(op.chunk(s), op.manifest());
    EXPECT_TRUE(store.missingSequences(op.manifest()).empty());

    // None for a manifest without a record, even with no folder at all.
    const StoreOperation absent = operation('2');
    // recordingRecordMissing returns nullopt before it looks up the folder when the manifest names
    // no record, so an operation never admitted still answers.
    EXPECT_EQ(store.recordingRecordMissing(absent.manifest()), std::nullopt);
    const StoreOperation copy = operation('3', "2025-03-01T14:00:00.000Z", 2, true);
    store.admitManifest(copy.manifest());
    EXPECT_EQ(store.recordingRecordMissing(copy.manifest()), true);
    store.admitRecordingRecord(copy.recordingRecord(), copy.manifest());
    EXPECT_EQ(store.recordingRecordMissing(copy.manifest()), false);
}

// admittedOperation reads the manifest, then the owner-only trust file, then admits the request
// against that trust; a missing trust file therefore refuses even though the manifest is in place.
TEST_F(QueriesFixture, AdmittedOperationReturnsManifestAndTrust) {
    const StoreOperation op = operation('1');
    store.admitManifest(op.manifest());
    const std::string digest = op.manifest().manifestSHA256();
    EXPECT_EQ(storeRefusal([&] { store.admittedOperation(op.requestID(), digest, readAt); }),
              Case::invalidValue)
        << "no trust yet";
    admitAll(op);
    const auto admitted = store.admittedOperation(op.requestID(), digest, readAt);
    EXPECT_EQ(admitted.manifest, op.manifest());
    EXPECT_EQ(admitted.trust, op.trust());
    // Read at the request's own expiry instant, the operation is refused, so an expired operation
    // is never handed to a job.
    EXPECT_EQ(storeRefusal(
                  [&] { store.admittedOperation(op.requestID(), digest, op.shape().expiresAt); }),
              Case::invalidValue);
    // A well-formed digest that is not the stored manifest's also refuses, because readManifest is
    // checked against the digest given.
    EXPECT_EQ(storeRefusal(
                  [&] { store.admittedOperation(op.requestID(), std::string(64, 'a'), readAt); }),
              Case::invalidValue);
}

// fetchedSequence keeps a name only if writing its number back gives the same name. "01" parses to
// 1 but writes back as "1.fetched.sealed", from_chars does not take "+3", and ".fetched.sealed"
// has no number. The ".pending" name does not end with the suffix, and chunk files are not fetched
// chunks. That leaves three: 1, 2 and 10.
TEST_F(QueriesFixture, FetchedChunksAreListedByTheirExactDecimalNames) {
    const StoreOperation op = operation('1');
    store.admitManifest(op.manifest());
    for (const char* name : {"2.fetched.sealed", "10.fetched.sealed", "1.fetched.sealed",
                             "01.fetched.sealed", ".fetched.sealed", "a.fetched.sealed",
                             "+3.fetched.sealed", "4.fetched.sealed.pending", "0.chunk.sealed"})
        writeStoreFile(folder(op) / name, "x");
    const auto fetched = store.fetchedChunkFiles(op.requestID());
    ASSERT_EQ(fetched.size(), 3u);
    // The list is sorted by number rather than by name, so 10 comes after 2.
    EXPECT_EQ(fetched[0], (Store::FetchedChunkFile{1, folder(op) / "1.fetched.sealed"}));
    EXPECT_EQ(fetched[1].sequence, 2);
    EXPECT_EQ(fetched[2].sequence, 10);
    ::chmod((folder(op) / "10.fetched.sealed").c_str(), 0644);
    EXPECT_EQ(storeRefusal([&] { store.fetchedChunkFiles(op.requestID()); }), Case::invalidValue);
    // An identifier that fails isRequestID is refused before any folder is looked up.
    EXPECT_EQ(storeRefusal([&] { store.fetchedChunkFiles("0123"); }), Case::invalidValue);
}

// existingEncryptedResult reads with absence allowed, so it answers nullopt before sealing, while
// loadEncryptedResult requires the file and also the exact ciphertext digest.
TEST_F(QueriesFixture, StoredResultsAreReadWithinTheirLimitsAndMatched) {
    const StoreOperation op = operation('1');
    admitAll(op);
    const std::string digest = op.manifest().manifestSHA256();
    EXPECT_EQ(store.existingEncryptedResult(op.requestID(), digest, readAt), std::nullopt);
    const auto result = op.result(readAt);
    EXPECT_EQ(store.admitEncryptedResult(result, op.manifest()), Admission::stored);
    // A byte-identical second admission is reported as an exact duplicate, not as stored again.
    EXPECT_EQ(store.admitEncryptedResult(result, op.manifest()), Admission::exactDuplicate);
    EXPECT_EQ(store.existingEncryptedResult(op.requestID(), digest, readAt), result);
    EXPECT_EQ(store.loadEncryptedResult(op.requestID(), digest, result.ciphertextSHA256(), readAt),
              result);
    EXPECT_EQ(storeRefusal([&] {
                  store.loadEncryptedResult(op.requestID(), digest, std::string(64, 'b'), readAt);
              }),
              Case::invalidValue);

    const std::string stored = readStoreFile(folder(op) / "result.sealed");
    // Padding with (maximumResultBytes + 1 - size) spaces makes the file exactly one byte past the
    // limit, so readLimited refuses it before any decoding.
    writeStoreFile(folder(op) / "result.sealed",
                   stored + std::string(Store::maximumResultBytes + 1 - stored.size(), ' '));
    EXPECT_EQ(storeRefusal([&] {
                  store.loadEncryptedResult(op.requestID(), digest, result.ciphertextSHA256(),
                                            readAt);
              }),
              Case::invalidValue);
}

// At 12:00 only operations 1 and 6 qualify. Operation 2 has an acknowledgement file, 3 has no
// result, 4's manifest no longer decodes so readableRequest gives nothing, and 5 expires at 12:00,
// where cut < expiresAt is false.
TEST_F(QueriesFixture, UnacknowledgedResultsLeaveOutTheAnsweredUnreadableAndExpired) {
    const StoreOperation waiting = operation('1');
    const StoreOperation acknowledged = operation('2');
    const StoreOperation unanswered = operation('3');
    const StoreOperation damaged = operation('4');
    const StoreOperation expiring = operation('5', "2025-03-01T12:00:00.000Z");
    const StoreOperation later = operation('6', "2025-03-01T13:00:00.000Z");
    for (const auto* op : {&waiting, &acknowledged, &damaged, &expiring, &later}) answer(*op);
    admitAll(unanswered);
    store.admitImportAcknowledgement(
        acknowledged.acknowledgement(acknowledged.result(readAt).ciphertextSHA256(), readAt),
        acknowledged.manifest());
    writeStoreFile(folder(damaged) / "manifest.sealed", "{}");

    const auto results = store.unacknowledgedResults(storeTime("2025-03-01T12:00:00.000Z"));
    ASSERT_EQ(results.size(), 2u);
    // Results come in the order of the root's sorted entry names, and each carries the request's
    // stage, recording ID and canonical expiry, here the waiting operation's 14:00.
    EXPECT_EQ(results[0],
              (Store::UnacknowledgedResult{
                  waiting.requestID(), PrivateBetaOperationStage::transcribe, std::string(32, '2'),
                  PrivateBetaOperationUTC::canonical(waiting.shape().expiresAt)}));
    EXPECT_EQ(results[1].requestID, later.requestID());
}

// admitImportAcknowledgement requires the acknowledgement to name this request and manifest, to
// come from the request's sender key, to be imported no earlier than the request was created, and
// to expire no later than it. It must also name the ciphertext of the result sealed here, read as
// of the import time.
TEST_F(QueriesFixture, ImportAcknowledgementChecksTheSenderTimesAndTheSealedResult) {
    const StoreOperation op = operation('1');
    admitAll(op);
    const std::string sealed = op.result(readAt).ciphertextSHA256();
    const auto good = op.acknowledgement(sealed, readAt);
    // With no result sealed yet, readResult runs with absence refused, so even a well-formed
    // acknowledgement fails.
    EXPECT_EQ(storeRefusal([&] { store.admitImportAcknowledgement(good, op.manifest()); }),
              Case::invalidValue)
        << "no result sealed yet";
    store.admitEncryptedResult(op.result(readAt), op.manifest());

    const auto& request = op.manifest().request();
    using Ack = PrivateBetaOperationImportAcknowledgement;
    const std::vector<std::pair<const char*, Ack>> refused = {
        {"another device",
         Ack(op.requestID(), op.manifest().manifestSHA256(), sealed, std::string(64, 'd'),
             testing::StoreBytes(70, 1), readAt, readAt + std::chrono::hours(1), readAt)},
        {"imported before the request was created",
         Ack(op.requestID(), op.manifest().manifestSHA256(), sealed, request.senderDeviceKeyID(),
             testing::StoreBytes(70, 1), createdAt - std::chrono::milliseconds(1),
             readAt + std::chrono::hours(1), readAt)},
        {"expiring after the request",
         Ack(op.requestID(), op.manifest().manifestSHA256(), sealed, request.senderDeviceKeyID(),
             testing::StoreBytes(70, 1), readAt,
             op.shape().expiresAt + std::chrono::milliseconds(1), readAt)},
        {"another result digest", op.acknowledgement(std::string(64, 'f'), readAt)},
        {"another manifest", operation('2').acknowledgement(sealed, readAt)},
    };
    // Each refused acknowledgement must leave no acknowledgement file, and removal must then fail
    // too: removeAfterImportAcknowledgement needs that file to exist, so the folder stays.
    for (const auto& [name, acknowledgement] : refused) {
        EXPECT_EQ(
            storeRefusal([&] { store.admitImportAcknowledgement(acknowledgement, op.manifest()); }),
            Case::invalidValue)
            << name;
        EXPECT_FALSE(fs::exists(folder(op) / "import-ack.sealed")) << name;
        EXPECT_EQ(storeRefusal([&] {
                      store.removeAfterImportAcknowledgement(acknowledgement, op.manifest());
                  }),
                  Case::invalidValue)
            << name;
        EXPECT_TRUE(fs::exists(folder(op))) << name;
    }
    // A second admission of the same acknowledgement is an exact duplicate, stored as the record's
    // JSON text.
    EXPECT_EQ(store.admitImportAcknowledgement(good, op.manifest()), Admission::stored);
    EXPECT_EQ(store.admitImportAcknowledgement(good, op.manifest()), Admission::exactDuplicate);
    EXPECT_EQ(Json::parse(readStoreFile(folder(op) / "import-ack.sealed")).size(), 8u);

    // Only the admitted acknowledgement, to its last byte, deletes; a hold does not stop it.
    const auto otherSignature = op.acknowledgement(sealed, readAt, 0x31);
    EXPECT_EQ(storeRefusal(
                  [&] { store.removeAfterImportAcknowledgement(otherSignature, op.manifest()); }),
              Case::invalidValue);
    EXPECT_TRUE(fs::exists(folder(op)));
    // removeAcknowledged takes no operation hold, so the folder goes even while this hold is open.
    auto held = store.hold(op.requestID());
    store.removeAfterImportAcknowledgement(good, op.manifest());
    EXPECT_FALSE(fs::exists(folder(op)));
}

// Sealing writes a tombstone under finished/<request> that records the ciphertext digest, the
// request's expiry and whether the result was placed. Each later seal and admission is checked
// against it.
TEST_F(QueriesFixture, TombstoneKeepsASealedRequestFromBeingSealedOrAdmittedAgain) {
    const StoreOperation op = operation('1', "2025-03-01T13:00:00.000Z");
    admitAll(op);
    EXPECT_EQ(storeRefusal([&] {
                  // A result of another request is refused against this manifest before any
                  // tombstone is written.
                  store.admitEncryptedResult(operation('2').result(readAt), op.manifest());
              }),
              Case::invalidValue)
        << "a result of another request";
    const auto result = op.result(readAt);
    store.admitEncryptedResult(result, op.manifest());
    const auto tombstone = scratch / "finished" / op.requestID();
    ASSERT_TRUE(fs::exists(tombstone));
    Json recorded = Json::parse(readStoreFile(tombstone));
    EXPECT_EQ(recorded["resultCiphertextSha256"], result.ciphertextSHA256());
    EXPECT_EQ(recorded["expiresAtUtc"], "2025-03-01T13:00:00.000Z");
    EXPECT_EQ(recorded["resultPlaced"], true);

    // The same request sealed again with another ciphertext is refused while its result is in
    // place, and also once a placed result is gone.
    EXPECT_EQ(
        storeRefusal([&] { store.admitEncryptedResult(op.result(readAt, 2), op.manifest()); }),
        Case::invalidValue);
    // Resealing the identical result is an exact duplicate, while a different ciphertext is
    // refused, both while result.sealed exists and after it is deleted, because the tombstone is
    // marked placed.
    EXPECT_EQ(store.admitEncryptedResult(result, op.manifest()), Admission::exactDuplicate);
    fs::remove(folder(op) / "result.sealed");
    EXPECT_EQ(
        storeRefusal([&] { store.admitEncryptedResult(op.result(readAt, 2), op.manifest()); }),
        Case::invalidValue);
    // Unmarked, the tombstone names a result that never reached the disk, so it never left the
    // computer: a new one takes its place and the tombstone names it.
    recorded["resultPlaced"] = false;
    writeStoreFile(tombstone, JsonWriter::platformStyle(recorded));
    const auto resealed = op.result(readAt, 2);
    EXPECT_EQ(store.admitEncryptedResult(resealed, op.manifest()), Admission::stored);
    EXPECT_EQ(Json::parse(readStoreFile(tombstone))["resultCiphertextSha256"],
              resealed.ciphertextSHA256());
    EXPECT_EQ(Json::parse(readStoreFile(tombstone))["resultPlaced"], true);
    EXPECT_EQ(store.existingEncryptedResult(op.requestID(), op.manifest().manifestSHA256(), readAt),
              resealed);
    for (const auto& entry : fs::directory_iterator(scratch / "finished"))
        EXPECT_EQ(entry.path(), tombstone) << "no temporary file is left";

    const auto acknowledgement = op.acknowledgement(resealed.ciphertextSHA256(), readAt);
    // closedAfterSealing answers false whenever the operation's folder is present, and true only
    // when it is gone and the tombstone names both digests.
    EXPECT_FALSE(store.closedAfterSealing(op.requestID(), op.manifest().manifestSHA256(),
                                          resealed.ciphertextSHA256()))
        << "not while the operation is here";
    store.admitImportAcknowledgement(acknowledgement, op.manifest());
    store.removeAfterImportAcknowledgement(acknowledgement, op.manifest());
    EXPECT_FALSE(fs::exists(folder(op)));
    EXPECT_TRUE(store.closedAfterSealing(op.requestID(), op.manifest().manifestSHA256(),
                                         resealed.ciphertextSHA256()));
    EXPECT_FALSE(store.closedAfterSealing(op.requestID(), op.manifest().manifestSHA256(),
                                          result.ciphertextSHA256()));
    // With the operation closed and its tombstone marked, the same manifest cannot open the
    // operation again.
    EXPECT_EQ(storeRefusal([&] { store.admitManifest(op.manifest()); }), Case::invalidValue);
    EXPECT_FALSE(fs::exists(folder(op)));

    // Launch sweeps keep it; the expiry sweep removes it once its request expired.
    store.removeOperationsWithoutManifest();
    store.removeUnheldOperations();
    // No operation folders remain, so the earliest kept expiry comes from removeExpiredTombstones:
    // the tombstone's 13:00.
    EXPECT_EQ(store.removeExpiredOperations(readAt),
              PrivateBetaOperationUTC::canonical(op.shape().expiresAt));
    EXPECT_TRUE(fs::exists(tombstone));
    // At now == expiresAt, now < expiresAt is false, so the tombstone is deleted, and with nothing
    // left the sweep returns nullopt.
    EXPECT_EQ(store.removeExpiredOperations(op.shape().expiresAt), std::nullopt);
    EXPECT_FALSE(fs::exists(tombstone));
}

// Once an answered operation's folder is gone, admitting its manifest again is allowed only if the
// tombstone says the result was never placed, or if there is no tombstone. Each refusal logs the
// given message once.
TEST_F(QueriesFixture, AHandOverAfterItsFolderWentIsTakenOnlyWhileNoResultWasPlaced) {
    const std::string refusal =
        "jobs: a request whose result may have left this computer was handed over again";
    struct Row {
        const char* name;
        // Changes the tombstone of an answered operation whose folder is gone.
        std::function<void(Json&)> change;
        bool taken;
    };
    // Only a tombstone whose resultPlaced is exactly false counts as unmarked; a missing field or
    // a non-boolean value is treated as possibly placed.
    const std::vector<Row> rows = {
        {"unmarked", [](Json& t) { t["resultPlaced"] = false; }, true},
        {"marked", [](Json&) {}, false},
        {"written before results were marked", [](Json& t) { t.erase("resultPlaced"); }, false},
        {"damaged", [](Json& t) { t["resultPlaced"] = "no"; }, false},
        {"without a tombstone", {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::ScratchFolder root;
        // Each row uses its own root and store, because every row reuses the same request
        // identifier.
        Store rowStore(root.path());
        const StoreOperation op = operation('1');
        rowStore.admitManifest(op.manifest());
        rowStore.admitEncryptedResult(op.result(readAt), op.manifest());
        const auto tombstone = root / "finished" / op.requestID();
        if (row.change) {
            Json changed = Json::parse(readStoreFile(tombstone));
            row.change(changed);
            writeStoreFile(tombstone, JsonWriter::platformStyle(changed));
        } else {
            fs::remove(tombstone);
        }
        // The whole folder goes, leaving the tombstone as the only trace of the operation.
        fs::remove_all(root / op.requestID());

        testing::CapturedLog log;
        if (row.taken) {
            EXPECT_EQ(rowStore.admitManifest(op.manifest()), Admission::stored);
            // Sealed anew, under another ciphertext: the tombstone names the new result.
            const auto resealed = op.result(readAt, 2);
            EXPECT_EQ(rowStore.admitEncryptedResult(resealed, op.manifest()), Admission::stored);
            const Json now = Json::parse(readStoreFile(tombstone));
            EXPECT_EQ(now["resultCiphertextSha256"], resealed.ciphertextSHA256());
            EXPECT_EQ(now["resultPlaced"], true);
        } else {
            EXPECT_EQ(storeRefusal([&] { rowStore.admitManifest(op.manifest()); }),
                      Case::invalidValue);
            EXPECT_FALSE(fs::exists(root / op.requestID()));
        }
        EXPECT_EQ(log.count(refusal), row.taken ? 0u : 1u);
    }
}

// Both readers go through markHandedOut, which marks an unmarked tombstone as placed before the
// result leaves the store, and creates one when none exists.
TEST_F(QueriesFixture, AResultIsMarkedPlacedBeforeItIsHandedOut) {
    // A sealing job killed after placing its result and before marking its tombstone, or an
    // answered operation of a version that made no tombstone.
    const StoreOperation op = operation('1');
    const auto tombstone = scratch / "finished" / op.requestID();
    const auto result = op.result(readAt);
    const std::string digest = op.manifest().manifestSHA256();
    const std::vector<std::pair<const char*, std::function<PrivateBetaEncryptedResult()>>> readers{
        {"existing",
         [&] { return *store.existingEncryptedResult(op.requestID(), digest, readAt); }},
        {"loaded",
         [&] {
             return store.loadEncryptedResult(op.requestID(), digest, result.ciphertextSHA256(),
                                              readAt);
         }},
    };
    for (const auto& [name, read] : readers) {
        SCOPED_TRACE(name);
        // Both the folder and the tombstones are cleared, so each reader starts from a freshly
        // answered operation.
        fs::remove_all(folder(op));
        fs::remove_all(scratch / "finished");
        answer(op);
        Json unmarked = Json::parse(readStoreFile(tombstone));
        unmarked["resultPlaced"] = false;
        writeStoreFile(tombstone, JsonWriter::platformStyle(unmarked));
        EXPECT_EQ(read(), result);
        EXPECT_EQ(Json::parse(readStoreFile(tombstone))["resultPlaced"], true);

        // With no tombstone, markResultPlaced builds one whose expiry comes from the readable
        // request, here the default 14:00.
        fs::remove(tombstone);
        EXPECT_EQ(read(), result);
        Json made = Json::parse(readStoreFile(tombstone));
        EXPECT_EQ(made["resultPlaced"], true);
        EXPECT_EQ(made["resultCiphertextSha256"], result.ciphertextSHA256());
        EXPECT_EQ(made["expiresAtUtc"], "2025-03-01T14:00:00.000Z");

        // A tombstone that vouches for another result lets none out.
        made["resultCiphertextSha256"] = std::string(64, 'd');
        writeStoreFile(tombstone, JsonWriter::platformStyle(made));
        EXPECT_EQ(storeRefusal([&] { read(); }), Case::invalidValue);
    }
}

// An expired operation is removed unless it is held. The sweep returns the earliest expiry among
// the operations it kept unexpired, plus the tombstones.
TEST_F(QueriesFixture, ExpiredSweepDeletesOnlyUnheldExpiredAndAnswersTheEarliestKept) {
    const StoreOperation expired = operation('1', "2025-03-01T12:00:00.000Z");
    const StoreOperation held = operation('2', "2025-03-01T11:30:00.000Z");
    const StoreOperation soon = operation('3', "2025-03-01T13:00:00.000Z");
    const StoreOperation later = operation('4', "2025-03-01T14:00:00.000Z");
    for (const auto* op : {&expired, &held, &soon, &later}) admitAll(*op);
    fs::create_directory(scratch / "not-a-request");
    auto hold = store.hold(held.requestID());
    // Exactly at the first one's expiry: it counts as expired.
    EXPECT_EQ(store.removeExpiredOperations(storeTime("2025-03-01T12:00:00.000Z") +
                                            std::chrono::microseconds(400)),
              PrivateBetaOperationUTC::canonical(soon.shape().expiresAt));
    EXPECT_FALSE(fs::exists(folder(expired)));
    EXPECT_TRUE(fs::exists(folder(held)));
    EXPECT_TRUE(fs::exists(folder(soon)));
    EXPECT_TRUE(fs::exists(folder(later)));
    // A folder that is not a readable request is skipped by readableRequest, not removed.
    EXPECT_TRUE(fs::exists(scratch / "not-a-request"));
    hold.end();
    store.removeExpiredOperations(storeTime("2025-03-01T12:00:00.000Z"));
    EXPECT_FALSE(fs::exists(folder(held)));
}

// removeOperationsWithoutManifest deletes only owner-only folders with request names and no
// manifest. A folder with mode 0750 or a name like "0123" is left alone.
TEST_F(QueriesFixture, LaunchRemovalsWithoutManifestAndOfUnheldOperations) {
    const auto bare = scratch / requestID('1');
    const auto groupReadable = scratch / requestID('2');
    const auto otherName = scratch / "0123";
    for (const auto& path : {bare, groupReadable, otherName}) {
        fs::create_directory(path);
        ::chmod(path.c_str(), 0700);
    }
    ::chmod(groupReadable.c_str(), 0750);
    const StoreOperation kept = operation('3');
    const StoreOperation heldOp = operation('4');
    const StoreOperation damaged = operation('5');
    for (const auto* op : {&kept, &heldOp, &damaged}) admitAll(*op);
    // A manifest that no longer decodes still counts as present here, but it makes the operation
    // unreadable for the second sweep.
    writeStoreFile(folder(damaged) / "manifest.sealed", "damaged");

    store.removeOperationsWithoutManifest();
    EXPECT_FALSE(fs::exists(bare));
    EXPECT_TRUE(fs::exists(groupReadable));
    EXPECT_TRUE(fs::exists(otherName));
    EXPECT_TRUE(fs::exists(folder(kept)));

    testing::LockHoldingChild holder(folder(heldOp) / "running.lock", false);
    // At launch, every readable operation without an unacknowledged result is deleted whether or
    // not it has expired; held ones and those whose request cannot be read stay.
    store.removeUnheldOperations();
    EXPECT_FALSE(fs::exists(folder(kept))) << "unexpired operations go too";
    EXPECT_TRUE(fs::exists(folder(heldOp)));
    EXPECT_TRUE(fs::exists(folder(damaged))) << "an unreadable manifest is never swept";
}

// keepAnswerOnly keeps a result the phone has not acknowledged: the phone's chunks and recording
// record go, and the manifest, trust, sealed result and fetched chunks stay. An acknowledged or
// unanswered operation is deleted whole.
TEST_F(QueriesFixture, LaunchSweepKeepsAnAnsweredOperationUntilItsAcknowledgementOrExpiry) {
    const StoreOperation answered = operation('1', "2025-03-01T13:00:00.000Z", 4, true);
    const StoreOperation acknowledged = operation('2');
    const StoreOperation unanswered = operation('3');
    answer(answered);
    answer(acknowledged);
    admitAll(unanswered);
    writeStoreFile(folder(answered) / "0.fetched.sealed", "sealed chunk");
    const auto done = acknowledged.result(acknowledged.shape().createdAt);
    store.admitImportAcknowledgement(acknowledged.acknowledgement(done.ciphertextSHA256(), readAt),
                                     acknowledged.manifest());

    store.removeUnheldOperations();
    EXPECT_FALSE(fs::exists(folder(acknowledged)));
    EXPECT_FALSE(fs::exists(folder(unanswered)));
    std::set<std::string> kept;
    for (const auto& entry : fs::directory_iterator(folder(answered)))
        kept.insert(entry.path().filename().string());
    // running.lock, the hold's lock file, remains beside the files the answer needs.
    EXPECT_EQ(kept, (std::set<std::string>{"manifest.sealed", "trust.sealed", "result.sealed",
                                           "0.fetched.sealed", "running.lock"}));
    // The phone asks again and acknowledges: both find what they need.
    const auto result = answered.result(answered.shape().createdAt);
    // After the trim, the phone's next query and its acknowledgement both still find the manifest,
    // trust and result they are checked against.
    EXPECT_EQ(store.unacknowledgedResults(readAt).size(), 1u);
    EXPECT_NO_THROW(store.admittedOperation(answered.requestID(),
                                            answered.manifest().manifestSHA256(), readAt));
    EXPECT_EQ(store.existingEncryptedResult(answered.requestID(),
                                            answered.manifest().manifestSHA256(), readAt),
              result);
    // Unacknowledged, it goes when its request expires.
    store.removeExpiredOperations(answered.shape().expiresAt);
    EXPECT_FALSE(fs::exists(folder(answered)));
}

// removeOperationsWithoutManifest deletes leftover ".<id>.removing" folders and completes
// acknowledged removals that never started. That path takes no hold, so the held acknowledged
// operation goes too. A tombstone's leftover temporary file is removed only when its operation can
// be held.
TEST_F(QueriesFixture, LaunchSweepFinishesRemovalsAndTombstoneWritesThatAKillEnded) {
    const StoreOperation op = operation('1');
    answer(op);
    const StoreOperation other = operation('2');
    answer(other);
    // Acknowledged, and its removal ended before its first step; one of them held by a job.
    const StoreOperation acknowledged = operation('4');
    const StoreOperation acknowledgedHeld = operation('5');
    for (const auto* each : {&acknowledged, &acknowledgedHeld}) {
        answer(*each);
        store.admitImportAcknowledgement(
            each->acknowledgement(each->result(createdAt).ciphertextSHA256(), readAt),
            each->manifest());
    }
    // A removal killed after its rename, and a tombstone replacement killed before its own.
    const auto aside = scratch / ("." + op.requestID() + ".removing");
    fs::rename(folder(op), aside);
    const auto leftover = scratch / "finished" / ("." + other.requestID() + ".Ab12Cd");
    writeStoreFile(leftover, "{");
    const auto held = scratch / "finished" / ("." + requestID('3') + ".Ab12Cd");
    const StoreOperation heldOp = operation('3');
    admitAll(heldOp);
    writeStoreFile(held, "{");
    // ".not-a-removal" fails isAsideName, which requires "." plus a 32-character request
    // identifier plus ".removing", and it is no request identifier either, so it stays.
    const auto unrelated = scratch / ".not-a-removal";
    fs::create_directory(unrelated);
    {
        testing::LockHoldingChild holder(folder(heldOp) / "running.lock", false);
        testing::LockHoldingChild job(folder(acknowledgedHeld) / "running.lock", false);
        store.removeOperationsWithoutManifest();
    }
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(folder(acknowledged)));
    EXPECT_FALSE(fs::exists(folder(acknowledgedHeld)));
    EXPECT_FALSE(fs::exists(scratch / ("." + acknowledged.requestID() + ".removing")));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(held)) << "its operation is held";
    EXPECT_TRUE(fs::exists(unrelated));
    // The operation whose temporary file was removed keeps both its folder and its finished
    // tombstone.
    EXPECT_TRUE(fs::exists(folder(other)));
    EXPECT_TRUE(fs::exists(scratch / "finished" / other.requestID()));
}

// storedJob answers "answered" once a result is present, or when the folder is gone but
// resultMayHaveLeft says the result might have left. Otherwise it answers "whole" when every chunk
// and any needed record are present, "handingOver" when some are missing, and the default for
// anything that cannot be read.
TEST_F(QueriesFixture, AStoredJobStandsAsFarAsItsOperationWasHandedOverAndAnswered) {
    using Standing = Store::StoredJob::Standing;
    using Stage = PrivateBetaOperationStage;
    const auto tombstoneOf = [&](const StoreOperation& op) {
        return scratch / "finished" / op.requestID();
    };
    const auto setTombstone = [&](const StoreOperation& op, const Json& placed) {
        Json changed = Json::parse(readStoreFile(tombstoneOf(op)));
        changed["resultPlaced"] = placed;
        writeStoreFile(tombstoneOf(op), JsonWriter::platformStyle(changed));
    };
    struct Row {
        const char* name;
        StoreOperation op;
        // Leaves the operation as the row needs it.
        std::function<void(const StoreOperation&)> leave;
        Store::StoredJob expected;
    };
    // The rows share one store and scratch folder, so each uses a different request character.
    const std::vector<Row> rows = {
        {"nothing stored", operation('1'), [](const StoreOperation&) {}, {}},
        {"its manifest alone",
         operation('2'),
         [&](const StoreOperation& op) { store.admitManifest(op.manifest()); },
         {Standing::handingOver, Stage::transcribe}},
        {"every chunk",
         operation('3'),
         [&](const StoreOperation& op) { admitAll(op); },
         {Standing::whole, Stage::transcribe}},
        {"a copy without its recording record",
         operation('4', "2025-03-01T14:00:00.000Z", 2, true),
         [&](const StoreOperation& op) {
             admitAll(op);
             fs::remove(folder(op) / "recording-record.sealed");
         },
         {Standing::handingOver, Stage::copyRecording}},
        {"a copy with it",
         operation('5', "2025-03-01T14:00:00.000Z", 2, true),
         [&](const StoreOperation& op) { admitAll(op); },
         {Standing::whole, Stage::copyRecording}},
        {"its result sealed",
         operation('6'),
         [&](const StoreOperation& op) { answer(op); },
         {Standing::answered}},
        {"gone after its result was placed",
         operation('7'),
         [&](const StoreOperation& op) {
             answer(op);
             fs::remove_all(folder(op));
         },
         {Standing::answered}},
        {"gone, its tombstone damaged",
         operation('8'),
         [&](const StoreOperation& op) {
             // A damaged resultPlaced value counts as possibly placed, so the gone operation still
             // stands as answered.
             answer(op);
             setTombstone(op, "no");
             fs::remove_all(folder(op));
         },
         {Standing::answered}},
        {"gone before its result was placed",
         operation('9'),
         [&](const StoreOperation& op) {
             // Only an explicitly unmarked tombstone lets a gone operation stand as nothing.
             answer(op);
             setTombstone(op, false);
             fs::remove_all(folder(op));
         },
         {}},
        {"expired",
         operation('a', "2025-03-01T10:30:00.000Z"),
         [&](const StoreOperation& op) { admitAll(op); },
         {}},
        {"its manifest damaged",
         operation('b'),
         [&](const StoreOperation& op) {
             admitAll(op);
             writeStoreFile(folder(op) / "manifest.sealed", "damaged");
         },
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.leave(row.op);
        EXPECT_EQ(store.storedJob(row.op.requestID(), readAt), row.expected);
    }
    // An invalid identifier returns the default before any path is built.
    EXPECT_EQ(store.storedJob("not an identifier", readAt), Store::StoredJob{});
}

// removeWithdrawnOperation ignores a bad identifier or a missing folder, skips a held folder, and
// swallows every failure, so callers need not handle errors.
TEST_F(QueriesFixture, WithdrawnOperationIsRemovedUnlessHeldAndNeverFails) {
    const StoreOperation op = operation('1');
    admitAll(op);
    store.removeWithdrawnOperation("not an identifier");
    store.removeWithdrawnOperation(requestID('9'));
    {
        testing::LockHoldingChild holder(folder(op) / "running.lock", false);
        store.removeWithdrawnOperation(op.requestID());
        EXPECT_TRUE(fs::exists(folder(op)));
    }
    // A link inside the folder is deleted as a link, never followed.
    testing::ScratchFolder outside;
    std::ofstream(outside / "kept") << "kept";
    fs::create_directory_symlink(outside.path(), folder(op) / "link");
    store.removeWithdrawnOperation(op.requestID());
    EXPECT_FALSE(fs::exists(folder(op)));
    EXPECT_TRUE(fs::exists(outside / "kept"));
}

}  // namespace
}  // namespace kavri::privatebetaoperationstorequeriestest
