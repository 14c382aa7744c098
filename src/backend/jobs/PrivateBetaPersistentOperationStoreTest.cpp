/*
 * Tests a store that keeps each operation in its own folder, named by request id, under an
 * owner-only root. The manifest goes in first; chunks, trust and an optional recording record are
 * then each checked against the stored manifest. The fixture builds one four-chunk operation and
 * admits its parts in that order. The tests cover exact duplicates, refusals that leave files
 * untouched, racing writers from separate store objects, the completeness descriptor, size limits,
 * permission and symlink refusals, and holds backed by a lock file shared with other processes.
 */
#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/LockHoldingChild.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::privatebetapersistentoperationstoretest {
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
namespace fs = std::filesystem;

// readAt falls between creation and expiry, so trust and descriptor reads made at readAt are in
// force, while reads made at expiresAt are refused.
const auto createdAt = storeTime("2025-03-01T10:00:00.000Z");
const auto expiresAt = storeTime("2025-03-01T14:00:00.000Z");
const auto readAt = storeTime("2025-03-01T11:00:00.000Z");

// Two 32-digit lower-case identifiers; the job descriptor test shows that upper-casing one digit
// makes an identifier invalid.
const std::string requestA = "0123456789abcdef0123456789abcdef";
const std::string requestB = "fedcba9876543210fedcba9876543210";

// Default shape is requestA with four chunks; copy selects a manifest that declares a recording
// record, which completion then requires.
StoreOperation operation(const std::string& id = requestA, std::int64_t chunks = 4,
                         bool copy = false) {
    return StoreOperation(StoreOperationShape{id, createdAt, expiresAt, chunks, 160, copy}, readAt);
}

// A scratch root with a store on it and one operation, with helpers to admit its parts.
class StoreFixture : public ::testing::Test {
  protected:
    // Member order matters: scratch must exist before store is built, because the store's
    // constructor refuses a missing or non-owner-only root.
    testing::ScratchFolder scratch;
    Store store{scratch.path()};
    StoreOperation op = operation();

    fs::path folder(const std::string& id = requestA) const { return scratch / id; }

    // Admits in the required order, manifest first, since every later admission is refused until
    // the matching manifest is stored.
    void admitAll(const StoreOperation& which) {
        store.admitManifest(which.manifest());
        for (std::int64_t s = 0; s < which.shape().chunkCount; ++s)
            store.admitChunk(which.chunk(s), which.manifest());
        store.admitOperationalTrust(which.trust(), which.manifest(), readAt);
        // Only a manifest that declares a record accepts one; offering it to any other manifest is
        // refused.
        if (which.shape().copy)
            store.admitRecordingRecord(which.recordingRecord(), which.manifest());
    }
};

// A repeat of the same manifest reports exactDuplicate rather than failing, while a different
// manifest under the same id is refused.
TEST_F(StoreFixture, ManifestIsStoredOnceAsRecordJsonAndAnotherManifestIsRefused) {
    EXPECT_EQ(store.admitManifest(op.manifest()), Admission::stored);
    EXPECT_EQ(store.admitManifest(op.manifest()), Admission::exactDuplicate);
    const std::string stored = readStoreFile(folder() / "manifest.sealed");
    EXPECT_EQ(stored, JsonWriter::platformStyle(op.manifest().json()));
    // Masking with 0777 compares only the permission bits, so the folder must be exactly owner
    // read, write and execute.
    struct stat info {};
    ASSERT_EQ(::stat(folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Same request id but three chunks instead of four, so this is a different manifest for an
    // occupied folder.
    const StoreOperation other = operation(requestA, 3);
    EXPECT_EQ(storeRefusal([&] { store.admitManifest(other.manifest()); }), Case::invalidValue);
    EXPECT_EQ(readStoreFile(folder() / "manifest.sealed"), stored);
    // A refused write must leave no temporary file behind in the folder.
    for (const auto& entry : fs::directory_iterator(folder()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".pending"));
}

// Each row changes exactly one fact of chunk 1 and must be refused, and none of the refusals may
// leave a file behind.
TEST_F(StoreFixture, ChunkAdmissionChecksEveryDeclaredFactInTurn) {
    store.admitManifest(op.manifest());
    const PrivateBetaAnalysisChunk good = op.chunk(1);
    struct Row {
        const char* name;
        std::function<void(Json&, testing::StoreBytes&)> bend;
    };
    // Each bent chunk still reads as a chunk: its digest is recomputed for its bytes.
    const std::vector<Row> rows = {
        {"other request", [](Json& j, auto&) { j["requestId"] = requestB; }},
        {"sequence equal to the count", [](Json& j, auto&) { j["sequence"] = 4; }},
        {"start sample", [](Json& j, auto&) { j["startSample"] = 161; }},
        {"end sample", [](Json& j, auto&) { j["endSample"] = 319; }},
        {"nonce", [&](Json& j, auto&) { j["nonce"] = op.manifest().chunks()[0].json()["nonce"]; }},
        {"aad digest", [](Json& j, auto&) { j["aeadAadSha256"] = std::string(64, 'e'); }},
        {"byte count", [](Json&, auto& bytes) { bytes.push_back(0); }},
        {"digest", [](Json&, auto& bytes) { bytes[0] ^= 1; }},
    };
    // The bent payload and bytes are fresh copies of the good chunk for each row, so one row's
    // change never leaks into the next.
    for (const Row& row : rows) {
        Json payload = good.json();
        testing::StoreBytes bytes = good.ciphertext();
        row.bend(payload, bytes);
        // Recomputing the digest after bending keeps the chunk self-consistent, so the manifest
        // comparison, not the chunk's own check, must catch the change.
        payload["ciphertextSha256"] = operationrecord::sha256Hex(bytes);
        std::optional<PrivateBetaAnalysisChunk> bent;
        // If the chunk itself failed to build, the row would prove nothing about the store, so
        // this stops the test instead of passing.
        ASSERT_NO_THROW(bent.emplace(payload, bytes)) << row.name;
        EXPECT_EQ(storeRefusal([&] { store.admitChunk(*bent, op.manifest()); }), Case::invalidValue)
            << row.name;
    }
    // After eight refusals for sequence 1, nothing was written under its name.
    EXPECT_FALSE(fs::exists(folder() / "1.chunk.sealed"));
    EXPECT_EQ(store.admitChunk(good, op.manifest()), Admission::stored);
    EXPECT_EQ(store.admitChunk(good, op.manifest()), Admission::exactDuplicate);
    // Whole under its name at once, for every store.
    EXPECT_EQ(Store(scratch.path()).missingSequences(op.manifest()),
              (std::vector<std::int64_t>{0, 2, 3}));
    const auto& stored = good.ciphertext();
    // The file holds the raw ciphertext bytes exactly, with no added framing.
    EXPECT_EQ(readStoreFile(folder() / "1.chunk.sealed"),
              std::string(reinterpret_cast<const char*>(stored.data()), stored.size()));

    // Other bytes under a stored name are refused and the file stays.
    writeStoreFile(folder() / "3.chunk.sealed", "other bytes");
    EXPECT_EQ(storeRefusal([&] { store.admitChunk(op.chunk(3), op.manifest()); }),
              Case::invalidValue);
    // The store refuses rather than overwriting, so the foreign bytes survive.
    EXPECT_EQ(readStoreFile(folder() / "3.chunk.sealed"), "other bytes");
}

// Six threads, each with its own store object, race to admit every sequence; exactly one must win
// per chunk and no extra files may remain.
TEST_F(StoreFixture, StoresOfSeveralProgramsRacingOnOneChunkStoreItOnceAndLeaveNothingElse) {
    store.admitManifest(op.manifest());
    constexpr int writers = 6;
    for (std::int64_t s = 0; s < op.shape().chunkCount; ++s) {
        // Each slot is overwritten by its thread's result; the count below needs exactly one
        // stored, so the other five must report something else.
        std::vector<Admission> outcomes(writers, Admission::stored);
        {
            // The inner scope makes the jthreads join on destruction, so every outcome is written
            // before it is counted.
            std::vector<std::jthread> threads;
            for (int w = 0; w < writers; ++w) {
                threads.emplace_back([&, w] {
                    Store own(scratch.path());  // each program opens a store of its own
                    outcomes[static_cast<std::size_t>(w)] =
                        own.admitChunk(op.chunk(s), op.manifest());
                });
            }
        }
        EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Admission::stored), 1) << s;
    }
    EXPECT_TRUE(store.missingSequences(op.manifest()).empty());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder()))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so names are sorted before comparison; exactly five files,
    // with no temporary names left by losing writers.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0.chunk.sealed", "1.chunk.sealed", "2.chunk.sealed",
                                               "3.chunk.sealed", "manifest.sealed"}));
    const PrivateBetaAnalysisChunk chunk = op.chunk(2);
    const auto& expected = chunk.ciphertext();
    EXPECT_EQ(readStoreFile(folder() / "2.chunk.sealed"),
              std::string(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

TEST_F(StoreFixture, LaterAdmissionsNeedTheSameStoredManifest) {
    // A two-chunk copy under requestB, so a chunk, trust and a recording record all apply.
    const StoreOperation copy = operation(requestB, 2, true);
    using Step = std::function<void(const StoreOperation&)>;
    const std::vector<std::pair<const char*, Step>> steps = {
        {"chunk", [&](const auto& o) { store.admitChunk(o.chunk(0), o.manifest()); }},
        {"trust",
         [&](const auto& o) { store.admitOperationalTrust(o.trust(), o.manifest(), readAt); }},
        {"recording record",
         [&](const auto& o) { store.admitRecordingRecord(o.recordingRecord(), o.manifest()); }},
    };
    // Three missing preconditions are tried in turn, each for all three steps: first no folder at
    // all.
    for (const auto& [name, step] : steps) {
        EXPECT_EQ(storeRefusal([&] { step(copy); }), Case::invalidValue)
            << name << " without a folder";
    }
    fs::create_directory(folder(requestB));
    // Making the folder 0700 ensures the next refusals come from the missing manifest, not from
    // the folder's permissions.
    fs::permissions(folder(requestB), fs::perms::owner_all, fs::perm_options::replace);
    for (const auto& [name, step] : steps) {
        EXPECT_EQ(storeRefusal([&] { step(copy); }), Case::invalidValue)
            << name << " without manifest";
    }
    // One byte more in the stored manifest.
    writeStoreFile(folder(requestB) / "manifest.sealed",
                   JsonWriter::platformStyle(copy.manifest().json()) + " ");
    // A trailing blank changes the stored bytes, and every step refuses, so the stored manifest
    // must match byte for byte.
    for (const auto& [name, step] : steps) {
        EXPECT_EQ(storeRefusal([&] { step(copy); }), Case::invalidValue)
            << name << " other manifest";
    }
    writeStoreFile(folder(requestB) / "manifest.sealed",
                   JsonWriter::platformStyle(copy.manifest().json()));
    // With the exact bytes in place all three steps succeed, and repeating them reports
    // exactDuplicate.
    for (const auto& [name, step] : steps) EXPECT_NO_THROW(step(copy)) << name;
    EXPECT_EQ(store.admitRecordingRecord(copy.recordingRecord(), copy.manifest()),
              Admission::exactDuplicate);
    EXPECT_EQ(store.admitOperationalTrust(copy.trust(), copy.manifest(), readAt),
              Admission::exactDuplicate);
}

// The copy is fully admitted and op's manifest is stored, so the refusal below comes only from
// op's manifest declaring no record.
TEST_F(StoreFixture, RecordingRecordOnlyForAManifestThatDeclaresOne) {
    const StoreOperation copy = operation(requestB, 2, true);
    admitAll(copy);
    store.admitManifest(op.manifest());
    // A copy's record offered with the transcription's manifest.
    EXPECT_EQ(
        storeRefusal([&] { store.admitRecordingRecord(copy.recordingRecord(), op.manifest()); }),
        Case::invalidValue);
    EXPECT_FALSE(fs::exists(folder() / "recording-record.sealed"));
    // The copy's stored record parses with six members.
    const Json stored = Json::parse(readStoreFile(folder(requestB) / "recording-record.sealed"));
    EXPECT_EQ(stored.size(), 6u);
    // Reading the record back through its completed descriptor yields the same record that was
    // admitted.
    EXPECT_EQ(Store::recordingRecord(store.completedDescriptor(copy.manifest()), copy.manifest()),
              copy.recordingRecord());
}

TEST_F(StoreFixture, TrustIsAdmittedOnlyWhenItAdmitsTheRequest) {
    store.admitManifest(op.manifest());
    // At exactly the expiry time the trust no longer admits the request, so it is refused and no
    // trust file is written.
    EXPECT_EQ(
        storeRefusal([&] { store.admitOperationalTrust(op.trust(), op.manifest(), expiresAt); }),
        Case::invalidValue);
    EXPECT_FALSE(fs::exists(folder() / "trust.sealed"));
    EXPECT_EQ(store.admitOperationalTrust(op.trust(), op.manifest(), readAt), Admission::stored);
}

// Sequences 0, 1 and 3 are present but 2 is missing, so completion is refused until chunk 2
// arrives.
TEST_F(StoreFixture, CompletenessNeedsEveryChunkAndTheDeclaredRecord) {
    store.admitManifest(op.manifest());
    for (std::int64_t s : {0, 1, 3}) store.admitChunk(op.chunk(s), op.manifest());
    EXPECT_EQ(storeRefusal([&] { store.completedDescriptor(op.manifest()); }), Case::invalidValue);
    store.admitChunk(op.chunk(2), op.manifest());
    const auto descriptor = store.completedDescriptor(op.manifest());
    // chunkFiles is indexed by sequence, so entry 2 is the path of chunk 2.
    EXPECT_EQ(descriptor.chunkFiles.size(), 4u);
    EXPECT_EQ(descriptor.chunkFiles[2], folder() / "2.chunk.sealed");
    EXPECT_FALSE(descriptor.recordingRecordFile.has_value());
    EXPECT_EQ(descriptor.requestID, requestA);
    EXPECT_EQ(descriptor.manifestSHA256, op.manifest().manifestSHA256());
    // The expiry is compared in canonical form, as the store reports it.
    EXPECT_EQ(descriptor.expiresAt, PrivateBetaOperationUTC::canonical(expiresAt));
    EXPECT_EQ(descriptor.stage, PrivateBetaOperationStage::transcribe);
    std::ostringstream text;
    text << descriptor;
    // Streaming and description() both give a fixed redacted text, so identifiers and digests
    // never reach logs through this type.
    EXPECT_EQ(text.str(), "PrivateBetaCompletedOperationDescriptor(redacted)");
    EXPECT_EQ(descriptor.description(), text.str());

    // For a copy, having every chunk is not enough; the declared record must be stored too.
    const StoreOperation copy = operation(requestB, 2, true);
    store.admitManifest(copy.manifest());
    for (std::int64_t s : {0, 1}) store.admitChunk(copy.chunk(s), copy.manifest());
    EXPECT_EQ(storeRefusal([&] { store.completedDescriptor(copy.manifest()); }),
              Case::invalidValue);
    store.admitRecordingRecord(copy.recordingRecord(), copy.manifest());
    EXPECT_EQ(store.completedDescriptor(copy.manifest()).recordingRecordFile,
              folder(requestB) / "recording-record.sealed");
}

// This overload takes an id, a manifest digest and the current time, and reads the stored manifest
// itself rather than trusting a caller's copy.
TEST_F(StoreFixture, JobDescriptorReadsTheStoredManifestWithinItsLimits) {
    admitAll(op);
    const std::string digest = op.manifest().manifestSHA256();
    EXPECT_EQ(store.completedDescriptor(requestA, digest, readAt).chunkFiles.size(), 4u);
    const StoreOperation other = operation(requestB);
    struct Row {
        const char* name;
        std::string id;
        std::string digest;
        std::chrono::system_clock::time_point now;
    };
    std::string upper = requestA;
    // Index 10 of requestA is a lower-case letter, so this makes the identifier differ only in
    // case.
    upper[10] = 'A';
    // The rows cover a non-canonical id, a digest one digit short, a well-formed but wrong digest,
    // a time equal to the expiry, and an absent folder.
    const std::vector<Row> rows = {
        {"upper-case identifier", upper, digest, readAt},
        {"63-digit digest", requestA, digest.substr(1), readAt},
        {"digest of another manifest", requestA, other.manifest().manifestSHA256(), readAt},
        {"at the expiry", requestA, digest, expiresAt},
        {"no such folder", requestB, digest, readAt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(storeRefusal([&] { store.completedDescriptor(row.id, row.digest, row.now); }),
                  Case::invalidValue)
            << row.name;
    }
}

// Blank padding leaves the JSON value unchanged, so a refusal here can only come from the file's
// byte count.
TEST_F(StoreFixture, ManifestAndTrustFilesAreRefusedPastTheirLimitsBeforeParsing) {
    admitAll(op);
    const auto descriptor = store.completedDescriptor(op.manifest());
    const std::string manifest = readStoreFile(folder() / "manifest.sealed");
    // Padding with blanks keeps the JSON the same; only the size differs.
    writeStoreFile(folder() / "manifest.sealed",
                   manifest + std::string(Store::maximumManifestBytes - manifest.size(), ' '));
    const std::string digest = op.manifest().manifestSHA256();
    EXPECT_NO_THROW(store.completedDescriptor(requestA, digest, readAt));
    writeStoreFile(folder() / "manifest.sealed",
                   manifest + std::string(Store::maximumManifestBytes + 1 - manifest.size(), ' '));
    EXPECT_EQ(storeRefusal([&] { store.completedDescriptor(requestA, digest, readAt); }),
              Case::invalidValue);
    // The original manifest is restored so that the trust checks below run against a valid
    // operation.
    writeStoreFile(folder() / "manifest.sealed", manifest);

    const std::string trust = readStoreFile(folder() / "trust.sealed");
    writeStoreFile(folder() / "trust.sealed",
                   trust + std::string(Store::maximumTrustBytes - trust.size(), ' '));
    // Trust padded to exactly maximumTrustBytes still loads and equals the admitted trust.
    EXPECT_EQ(store.loadOperationalTrust(descriptor, readAt), op.trust());
    writeStoreFile(folder() / "trust.sealed",
                   trust + std::string(Store::maximumTrustBytes + 1 - trust.size(), ' '));
    EXPECT_EQ(storeRefusal([&] { store.loadOperationalTrust(descriptor, readAt); }),
              Case::invalidValue);
    // Damaged JSON passes on the reader's own refusal.
    writeStoreFile(folder() / "trust.sealed", "{\"a\":");
    // Malformed but small JSON fails with the reader's wire error type rather than the store's
    // invalidValue case.
    EXPECT_TRUE(testing::thrownCase<PrivateBetaOperationWireError>(
        [&] { store.loadOperationalTrust(descriptor, readAt); }));
}

// A readable-by-group chunk makes both completion and the missing-sequence scan refuse.
TEST_F(StoreFixture, FilesThatAreNotOwnerOnlyAreRefusedAndNeverRepaired) {
    admitAll(op);
    ::chmod((folder() / "2.chunk.sealed").c_str(), 0640);
    EXPECT_EQ(storeRefusal([&] { store.completedDescriptor(op.manifest()); }), Case::invalidValue);
    EXPECT_EQ(storeRefusal([&] { store.missingSequences(op.manifest()); }), Case::invalidValue);
    struct stat info {};
    ::stat((folder() / "2.chunk.sealed").c_str(), &info);
    // The refusal does not repair the file: its mode is still 0640 afterwards.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    ::chmod((folder() / "2.chunk.sealed").c_str(), 0600);

    fs::remove(folder() / "2.chunk.sealed");
    // A symlink to another valid chunk file is refused both when reading and when admitting under
    // that name.
    fs::create_symlink(folder() / "1.chunk.sealed", folder() / "2.chunk.sealed");
    EXPECT_EQ(storeRefusal([&] { store.completedDescriptor(op.manifest()); }), Case::invalidValue);
    EXPECT_EQ(storeRefusal([&] { store.admitChunk(op.chunk(2), op.manifest()); }),
              Case::invalidValue);
}

// Root checks: 0700 is accepted, 0750 is refused, and a missing root is refused.
TEST(PrivateBetaPersistentOperationStoreTest, RootMustBeAnOwnerOnlyFolder) {
    testing::ScratchFolder scratch;
    EXPECT_NO_THROW(Store{scratch.path()});
    ::chmod(scratch.path().c_str(), 0750);
    EXPECT_EQ(storeRefusal([&] { Store{scratch.path()}; }), Case::invalidValue);
    ::chmod(scratch.path().c_str(), 0700);
    EXPECT_EQ(storeRefusal([&] { Store{scratch / "missing"}; }), Case::invalidValue);
    // File names are the decimal sequence followed by a fixed suffix, with no padding.
    EXPECT_EQ(Store::fetchedChunkFileName(12), "12.fetched.sealed");
    EXPECT_EQ(Store::chunkFileName(0), "0.chunk.sealed");
}

// Holds between two store objects and between processes: shared holds coexist, an exclusive
// lock (as a removal takes) makes hold fail at once, and a dropped hold gives its lock back.
TEST_F(StoreFixture, HoldsAcrossStoreObjectsAndProcesses) {
    admitAll(op);
    Store second(scratch.path());
    // Two store objects each hold the same operation, and the holds coexist.
    auto first = store.hold(requestA);
    auto again = second.hold(requestA);
    // Removal while a hold exists leaves the folder in place without failing.
    second.removeWithdrawnOperation(requestA);
    EXPECT_TRUE(fs::exists(folder()));
    first.end();
    // Calling end() a second time is harmless.
    first.end();
    second.removeWithdrawnOperation(requestA);
    EXPECT_TRUE(fs::exists(folder())) << "the second hold still keeps it";
    again.end();

    {
        // A child process takes the lock file exclusively, as a removal would.
        testing::LockHoldingChild exclusive(folder() / "running.lock", true);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(storeRefusal([&] { store.hold(requestA); }), Case::invalidValue);
        // The five-second bound shows the hold fails at once instead of waiting for the lock.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    {
        // A shared lock held by another process blocks both removal paths, yet a new hold still
        // succeeds alongside it.
        testing::LockHoldingChild shared(folder() / "running.lock", false);
        store.removeWithdrawnOperation(requestA);
        store.removeUnheldOperations();
        EXPECT_TRUE(fs::exists(folder()));
        EXPECT_NO_THROW(second.hold(requestA).end());
    }
    {
        // Releasing through the destructor, with no end() call, must also give the lock back, or
        // the removal below would leave the folder.
        auto dropped = std::make_unique<PrivateBetaOperationHold>(store.hold(requestA));
        dropped.reset();
    }
    store.removeWithdrawnOperation(requestA);
    EXPECT_FALSE(fs::exists(folder()));
    // Once the folder is removed, holding it is refused, as is any id that is not a valid
    // identifier.
    EXPECT_EQ(storeRefusal([&] { store.hold(requestA); }), Case::invalidValue);
    EXPECT_EQ(storeRefusal([&] { store.hold("not an identifier"); }), Case::invalidValue);
}

}  // namespace
}  // namespace kavri::privatebetapersistentoperationstoretest
