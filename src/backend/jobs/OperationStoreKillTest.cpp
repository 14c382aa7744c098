// A writer killed with SIGKILL at any moment leaves the store whole: every file is absent or
// complete, no pending file stands in for a record, and the continuity record reads old or new.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "backend/pairing/PrivateBetaOperationContinuity.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::operationstorekilltest {
namespace {

using testing::StoreOperation;
using testing::StoreOperationShape;
using Admission = PrivateBetaOperationAdmission;
using Store = PrivateBetaPersistentOperationStore;
using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

// The writer and the check use the same boot session, and the continuity record read after the
// kill is checked against it.
const std::string boot = "bootsession:8F6A2C1E-0B9D-4E21-A5C3-7D1E2F3A4B5C";

// An operation and its result. All are built before fork, so the killed writer and the checking
// parent admit identical bytes.
struct Prepared {
    StoreOperation operation;
    PrivateBetaEncryptedResult result;
};

// count operations of chunkCount chunks each, copies of a recording when copy is set.
std::vector<Prepared> prepare(std::size_t count, Clock::time_point now, std::int64_t chunkCount = 3,
                              bool copy = true) {
    std::vector<Prepared> prepared;
    for (std::size_t i = 0; i < count; ++i) {
        char id[33];
        // Identifiers are i + 1 as 32 zero-padded lowercase hex digits; for example, i = 0 gives
        // 31 zeros followed by "1".
        std::snprintf(id, sizeof id, "%032zx", i + 1);
        StoreOperation op(StoreOperationShape{id, now - std::chrono::minutes(1),
                                              now + std::chrono::hours(2), chunkCount, 160, copy},
                          now);
        auto result = op.result(now, static_cast<std::uint8_t>(i));
        prepared.push_back(Prepared{std::move(op), std::move(result)});
    }
    return prepared;
}

// Admits every part of the operation and its result.
void admitAnswered(Store& store, const Prepared& each, Clock::time_point now) {
    const auto& op = each.operation;
    // The manifest comes first; the recording record is admitted only for copies.
    store.admitManifest(op.manifest());
    for (std::int64_t s = 0; s < op.shape().chunkCount; ++s)
        store.admitChunk(op.chunk(s), op.manifest());
    store.admitOperationalTrust(op.trust(), op.manifest(), now);
    if (op.shape().copy) store.admitRecordingRecord(op.recordingRecord(), op.manifest());
    store.admitEncryptedResult(each.result, op.manifest());
}

// Admits every part of every operation again and again, rewriting the continuity record after
// each operation. Never returns.
[[noreturn]] void writeUntilKilled(const fs::path& root, const fs::path& continuityFile,
                                   const std::vector<Prepared>& prepared, Clock::time_point now) {
    // Any exception exits with status 3 instead of being killed, so the parent's WIFSIGNALED check
    // tells a writer failure apart from the kill.
    try {
        Store store(root);
        PrivateBetaOperationContinuity continuity(continuityFile, boot);
        for (std::int64_t round = 0;; ++round) {
            for (const Prepared& each : prepared) {
                admitAnswered(store, each, now);
                // The timestamp grows by one millisecond each round. Each pass rewrites the record
                // with a new value, so a kill can land between the old record and the new one.
                continuity.seen(now + std::chrono::milliseconds(round));
            }
        }
    } catch (...) {
        ::_exit(3);
    }
}

bool isRecordName(const std::string& name) {
    // The names a store folder may hold in this test; no acknowledgement is admitted here, so its
    // name is not listed.
    static const std::vector<std::string> fixed = {"manifest.sealed", "trust.sealed",
                                                   "recording-record.sealed", "result.sealed",
                                                   "running.lock"};
    if (std::find(fixed.begin(), fixed.end(), name) != fixed.end()) return true;
    // Three matches the default chunkCount of prepare.
    for (std::int64_t s = 0; s < 3; ++s)
        if (name == Store::chunkFileName(s)) return true;
    return false;
}

// What a fresh store finds after the kill.
void checkWhole(const fs::path& root, const fs::path& continuityFile,
                const std::vector<Prepared>& prepared, Clock::time_point now, int round) {
    Store store(root);
    for (const Prepared& each : prepared) {
        const auto& op = each.operation;
        const auto folder = root / op.requestID();
        // The kill may land before an operation's folder is made; an absent operation is a valid
        // outcome.
        if (!fs::exists(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            // A pending file never carries a record's name.
            EXPECT_TRUE(isRecordName(name) || (name.starts_with(".") && name.ends_with(".pending")))
                << name << " in round " << round;
        }
        // Admitting each part again must either store a part the kill left out or find an exact
        // duplicate. A torn file would be refused instead.
        const auto admits = [&](Admission admission) {
            return admission == Admission::stored || admission == Admission::exactDuplicate;
        };
        EXPECT_TRUE(admits(store.admitManifest(op.manifest()))) << round;
        for (std::int64_t s = 0; s < op.shape().chunkCount; ++s)
            EXPECT_TRUE(admits(store.admitChunk(op.chunk(s), op.manifest()))) << round;
        EXPECT_TRUE(admits(store.admitOperationalTrust(op.trust(), op.manifest(), now))) << round;
        EXPECT_TRUE(admits(store.admitRecordingRecord(op.recordingRecord(), op.manifest())))
            << round;
        EXPECT_TRUE(admits(store.admitEncryptedResult(each.result, op.manifest()))) << round;
        // Once everything is admitted again, the operation reads as complete and its stored result
        // equals the prepared one.
        EXPECT_NO_THROW(
            store.completedDescriptor(op.requestID(), op.manifest().manifestSHA256(), now))
            << round;
        EXPECT_EQ(
            store.existingEncryptedResult(op.requestID(), op.manifest().manifestSHA256(), now),
            each.result)
            << round;
        EXPECT_TRUE(store.fetchedChunkFiles(op.requestID()).empty()) << round;
    }
    // At most 4096 bytes are read, and a longer file is refused. An absent record is allowed,
    // since the kill may land before the first write.
    const auto record = WholeFile::read(continuityFile, 4'096, WholeFile::Longer::refuse);
    if (record) {
        // Every value written is now plus a few milliseconds, so an old or a new record alike is
        // checked against the same boot at a time an hour later.
        EXPECT_TRUE(PrivateBetaOperationContinuity::recordProves(
            *record, boot, PrivateBetaOperationUTC::canonical(now + std::chrono::hours(1))))
            << *record << " in round " << round;
    }
}

TEST(OperationStoreKillLongTest, AWriterKilledAtAnyMomentLeavesEveryFileAbsentOrWhole) {
    const Clock::time_point now = testing::storeNow();
    const std::vector<Prepared> prepared = prepare(6, now);
    // Each round gets fresh scratch folders, so no round sees files from the one before.
    for (int round = 0; round < 16; ++round) {
        testing::ScratchFolder root;
        testing::ScratchFolder state;
        const auto continuityFile = state / "continuity";
        // The writer runs in a forked child so it can be killed with SIGKILL while the test
        // process lives on; the child never returns.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) writeUntilKilled(root.path(), continuityFile, prepared, now);
        // Spread the kills from the first files to the second pass over the operations.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + round * 90));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Exiting instead of being killed means the writer hit an exception (status 3) before the
        // kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed in round " << round;
        checkWhole(root.path(), continuityFile, prepared, now, round);
    }
}

// Admits large chunks again and again, removing them after each pass so that every pass writes
// them anew. Never returns.
[[noreturn]] void writeChunksUntilKilled(const fs::path& root, const StoreOperation& op) {
    try {
        Store store(root);
        store.admitManifest(op.manifest());
        for (;;) {
            for (std::int64_t s = 0; s < op.shape().chunkCount; ++s)
                store.admitChunk(op.chunk(s), op.manifest());
            for (std::int64_t s = 0; s < op.shape().chunkCount; ++s)
                fs::remove(root / op.requestID() / Store::chunkFileName(s));
        }
    } catch (...) {
        ::_exit(3);
    }
}

TEST(OperationStoreKillLongTest, AWriterKilledWhileWritingLargeChunksLeavesEachAbsentOrWhole) {
    const Clock::time_point now = testing::storeNow();
    // Six chunks, none of them copies, each big enough that a kill can land in the middle of a
    // write.
    const StoreOperation op(StoreOperationShape{std::string(32, 'c'), now - std::chrono::minutes(1),
                                                now + std::chrono::hours(2), 6, 160'000, false},
                            now);
    for (int round = 0; round < 6; ++round) {
        testing::ScratchFolder root;
        // The manifest is placed before fork, so the store after the kill always has it.
        Store(root.path()).admitManifest(op.manifest());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) writeChunksUntilKilled(root.path(), op);
        // The waits run from 20 ms in round 0 to 205 ms in round 5.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 37));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed in round " << round;

        Store store(root.path());
        // Chunks reported missing must be stored anew, and every other chunk must be an exact
        // duplicate, so no chunk under its own name is ever partial.
        const auto missing = store.missingSequences(op.manifest());
        for (std::int64_t s = 0; s < op.shape().chunkCount; ++s) {
            const bool wasMissing = std::find(missing.begin(), missing.end(), s) != missing.end();
            // A chunk under its name holds all of its bytes: admitting them again is a duplicate.
            std::optional<Admission> admission;
            // The optional stays empty when admission throws, so the comparison below then fails
            // as well.
            EXPECT_NO_THROW(admission = store.admitChunk(op.chunk(s), op.manifest()))
                << "chunk " << s << " in round " << round;
            EXPECT_EQ(admission, wasMissing ? Admission::stored : Admission::exactDuplicate)
                << "chunk " << s << " in round " << round;
        }
        EXPECT_TRUE(store.missingSequences(op.manifest()).empty()) << round;
        EXPECT_NO_THROW(store.completedDescriptor(op.manifest())) << round;
    }
}

// Admits the phone's acknowledgement of every operation, tells ready, then (when remove is set)
// removes the acknowledged operations one after another, as the link does. Never returns.
[[noreturn]] void acknowledgeUntilKilled(const fs::path& root,
                                         const std::vector<Prepared>& prepared,
                                         Clock::time_point now, int ready, bool remove) {
    try {
        Store store(root);
        for (const Prepared& each : prepared) {
            store.admitImportAcknowledgement(
                each.operation.acknowledgement(each.result.ciphertextSHA256(), now),
                each.operation.manifest());
        }
        // One byte on the pipe tells the parent that every acknowledgement is kept; a failed write
        // exits with status 4.
        if (::write(ready, "r", 1) != 1) ::_exit(4);
        for (const Prepared& each : prepared) {
            // Without removal the loop ends at once, and the child only waits to be killed.
            if (!remove) break;
            const auto& op = each.operation;
            store.removeAfterImportAcknowledgement(
                op.acknowledgement(each.result.ciphertextSHA256(), now), op.manifest());
        }
    } catch (...) {
        ::_exit(3);
    }
    // The child waits here until it is killed and never exits on its own, so WIFSIGNALED holds
    // even after a finished removal.
    for (;;) ::pause();
}

TEST(OperationStoreKillLongTest,
     ARemovalKilledAtAnyStepLeavesNothingOfTheOperationAfterTheNextStart) {
    const Clock::time_point now = testing::storeNow();
    // Many chunk files, so that deleting a folder takes a while.
    const std::vector<Prepared> prepared = prepare(4, now, 80, false);
    for (int round = 0; round < 13; ++round) {
        testing::ScratchFolder root;
        {
            Store store(root.path());
            // The setup store is closed by this scope before the fork.
            for (const Prepared& each : prepared) admitAnswered(store, each, now);
        }
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // Round 0 is killed once every acknowledgement is kept and before any removal begins;
        // the others from the first rename to the middle of the last deletion.
        if (child == 0) acknowledgeUntilKilled(root.path(), prepared, now, ready[1], round > 0);
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the acknowledgements failed";
        ::close(ready[0]);
        // Rounds 0 and 1 do not wait; round 12 waits 16.5 ms. Round 1 is killed right after the
        // acknowledgements, before or at the first rename.
        std::this_thread::sleep_for(std::chrono::microseconds(std::max(0, round - 1) * 1'500));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the removal failed in round " << round;

        // The next start's sweep finishes every removal.
        Store(root.path()).removeOperationsWithoutManifest();
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(root.path())) {
            // Only the folder of finished tombstones may remain at the root.
            if (entry.path().filename() != Store::finishedFolderName)
                left.push_back(entry.path().filename().string());
        }
        // gtest streams the message only when the expectation fails, so front() is called only on
        // a non-empty list.
        EXPECT_TRUE(left.empty()) << left.front() << " is left in round " << round;
        // Every operation was acknowledged before any kill, so each one leaves exactly one
        // tombstone.
        EXPECT_EQ(std::distance(fs::directory_iterator(root.path() / Store::finishedFolderName),
                                fs::directory_iterator()),
                  static_cast<std::ptrdiff_t>(prepared.size()))
            << "every tombstone stays, in round " << round;
    }
}

}  // namespace
}  // namespace kavri::operationstorekilltest
