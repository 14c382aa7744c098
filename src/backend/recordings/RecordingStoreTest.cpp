/*
 * Tests RecordingStore against a fresh scratch folder for each test. PiecesSource feeds it audio
 * in fixed pieces and can fail or stop before handing one out. The helpers read the results back
 * through the store's own readers and the folder listing. The tests check that copies, updates and
 * deletes keep their bytes exactly, refuse other identifiers, and leave no visible trace after a
 * failure or a kill. The last test forks a child and kills it mid-copy to show that a killed write
 * leaves only a hidden leftover.
 */
#include "backend/recordings/RecordingStore.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/recordings/RecordingTestFixtures.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::recordingstoretest {
namespace {

namespace fs = std::filesystem;
using recordingtesting::bytesOf;
using recordingtesting::pcm;

// Both are 32 lower-case hex digits, so both are valid identifiers, and firstID sorts before
// secondID.
const std::string firstID = "0123456789abcdef0123456789abcdef";
const std::string secondID = "fedcba9876543210fedcba9876543210";

// Audio in given pieces; optionally fails, or calls a hook, before handing out a piece.
class PiecesSource final : public StageAudioSource {
  public:
    explicit PiecesSource(std::vector<std::vector<std::uint8_t>> pieces)
        : pieces_(std::move(pieces)) {}
    std::int64_t pieceCount() const override { return static_cast<std::int64_t>(pieces_.size()); }
    // Two bytes make one 16-bit mono frame, so the three test pieces (23,202 bytes) give 11,601
    // frames.
    std::int64_t frameCount() const override {
        std::int64_t bytes = 0;
        for (const auto& piece : pieces_) bytes += static_cast<std::int64_t>(piece.size());
        return bytes / 2;
    }
    // The hook runs before the piece is handed out, so a throw or pause there leaves exactly
    // pieces 0 to index-1 streamed. at() throws std::out_of_range for an index past the end.
    std::vector<std::uint8_t> read(std::int64_t index) override {
        if (beforeRead) beforeRead(index);
        return pieces_.at(static_cast<std::size_t>(index));
    }
    std::function<void(std::int64_t)> beforeRead;

  private:
    std::vector<std::vector<std::uint8_t>> pieces_;
};

std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& pieces) {
    std::vector<std::uint8_t> all;
    for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

// Reads back through readAudio in 4,096-byte pieces, so the audio is checked as the store streams
// it, not from the file directly.
std::vector<std::uint8_t> storedAudio(const RecordingStore& store, const std::string& id) {
    std::vector<std::uint8_t> all;
    store.readAudio(id, 4096, [&](std::span<const std::uint8_t> piece) {
        all.insert(all.end(), piece.begin(), piece.end());
    });
    return all;
}

// Lists bare file names, so any hidden leftover such as a pending folder would show up in the
// comparisons.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no set order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

// 9,600 + 9,600 + 4,002 = 23,202 bytes. Each piece has its own seed, so a misordered or dropped
// piece changes the joined bytes.
const std::vector<std::vector<std::uint8_t>> threePieces = {pcm(9'600, 1), pcm(9'600, 2),
                                                            pcm(4'002, 3)};
const std::string recordText = R"({"recordingId":"0123456789abcdef0123456789abcdef"})";

// scratch is declared before store, so the folder exists before the store is built on its path.
struct RecordingStoreTest : ::testing::Test {
    testing::ScratchFolder scratch;
    RecordingStore store{scratch.path()};
};

TEST_F(RecordingStoreTest, CopyKeepsRecordAudioAndNameByteForByte) {
    PiecesSource audio(threePieces);
    store.copy(firstID, bytesOf(recordText), audio, std::string("Kitchen talk"));

    EXPECT_EQ(store.recordings(),
              (std::vector<KeptRecording>{{firstID, Sha256::hexDigest(recordText)}}));
    const auto record = store.record(firstID);
    EXPECT_EQ(std::string(record.begin(), record.end()), recordText);
    EXPECT_EQ(store.name(firstID), "Kitchen talk");
    EXPECT_EQ(storedAudio(store, firstID), joined(threePieces));
    EXPECT_EQ(store.audioBytes(firstID), 23'202);
    // Only the recording's folder remains: the pending folder was renamed into place rather than
    // copied.
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{firstID});
}

TEST_F(RecordingStoreTest, CopyOverAKeptRecordingReplacesItWhole) {
    PiecesSource first(threePieces);
    store.copy(firstID, bytesOf(recordText), first, std::string("Old"));
    PiecesSource second({pcm(100, 9)});
    // The replacement has no name, so an equal listing afterwards shows that the old name.txt did
    // not survive the replace.
    store.copy(firstID, bytesOf("{}"), second, std::nullopt);

    EXPECT_EQ(storedAudio(store, firstID), pcm(100, 9));
    EXPECT_EQ(store.name(firstID), std::nullopt);
    EXPECT_EQ(store.recordings().at(0).recordSha256, Sha256::hexDigest("{}"));
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{firstID});
}

TEST_F(RecordingStoreTest, AFailingAudioSourceLeavesNothingNewAndTheOldRecordingWhole) {
    PiecesSource kept({pcm(50, 4)});
    store.copy(firstID, bytesOf(recordText), kept, std::nullopt);
    PiecesSource failing(threePieces);
    // Throws after pieces 0 and 1 have streamed to the pending file. Both the replace of firstID
    // and the new secondID then fail with nothing placed.
    failing.beforeRead = [](std::int64_t index) {
        if (index == 2) throw std::runtime_error("piece does not open");
    };
    EXPECT_THROW(store.copy(firstID, bytesOf("{}"), failing, std::nullopt), std::runtime_error);
    EXPECT_THROW(store.copy(secondID, bytesOf("{}"), failing, std::nullopt), std::runtime_error);

    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{firstID});
    EXPECT_EQ(storedAudio(store, firstID), pcm(50, 4));
}

TEST_F(RecordingStoreTest, UpdateReplacesOnlyTheRecord) {
    PiecesSource audio(threePieces);
    store.copy(firstID, bytesOf(recordText), audio, std::string("Name"));
    store.updateRecord(firstID, bytesOf(R"({"title":"new"})"));

    const auto record = store.record(firstID);
    EXPECT_EQ(std::string(record.begin(), record.end()), R"({"title":"new"})");
    EXPECT_EQ(storedAudio(store, firstID), joined(threePieces));
    // The exact listing shows that the update left no hidden pending file beside the three kept
    // files.
    EXPECT_EQ(entries(scratch.path() / firstID),
              (std::vector<std::string>{"audio.pcm", "name.txt", "record.json"}));
}

TEST_F(RecordingStoreTest, DeleteRemovesTheRecordingAndAnAbsentOneIsNoFailure) {
    PiecesSource first(threePieces), second({pcm(10, 1)});
    store.copy(firstID, bytesOf(recordText), first, std::nullopt);
    store.copy(secondID, bytesOf("{}"), second, std::nullopt);

    EXPECT_TRUE(store.remove(firstID));
    EXPECT_FALSE(store.remove(firstID));
    EXPECT_FALSE(store.contains(firstID));
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{secondID});
    // firstID is already gone, so only secondID is counted.
    EXPECT_EQ(store.removeAll(), 1U);
    EXPECT_TRUE(entries(scratch.path()).empty());
}

TEST_F(RecordingStoreTest, RecordingsListOnlyThoseWithARecordInRisingOrder) {
    PiecesSource a({pcm(10, 1)}), b({pcm(10, 2)});
    // Copied in falling order, so the rising order of the result comes from the identifiers, not
    // from insertion.
    store.copy(secondID, bytesOf("{\"b\":1}"), a, std::nullopt);
    store.copy(firstID, bytesOf("{\"a\":1}"), b, std::nullopt);
    // An imported recording with one 20-byte piece and no record. It is kept, as audioBytes shows,
    // but recordings() leaves it out.
    store.keepAudio(
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        [done = false]() mutable -> std::optional<std::vector<std::uint8_t>> {
            if (done) return std::nullopt;
            done = true;
            return pcm(20, 5);
        },
        std::nullopt);

    const auto kept = store.recordings();
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[0].recordingID, firstID);
    EXPECT_EQ(kept[1].recordingID, secondID);
    EXPECT_EQ(store.audioBytes("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), 20);
}

TEST_F(RecordingStoreTest, ChunksCutTheAudioInTenSecondPiecesWithDigests) {
    const auto audio = pcm(2 * 960'000 + 10, 7);
    PiecesSource source({audio});
    store.copy(firstID, bytesOf("{}"), source, std::nullopt);

    const auto chunks = store.chunks(firstID);
    ASSERT_EQ(chunks.size(), 3U);
    const std::span<const std::uint8_t> all(audio);
    for (std::int64_t sequence = 0; sequence < 3; ++sequence) {
        const auto piece =
            all.subspan(static_cast<std::size_t>(sequence) * 960'000, sequence == 2 ? 10 : 960'000);
        EXPECT_EQ(chunks[static_cast<std::size_t>(sequence)],
                  PrivateBetaFetchedChunkInfo(sequence, piece));
        EXPECT_EQ(store.chunk(firstID, sequence),
                  std::vector<std::uint8_t>(piece.begin(), piece.end()));
    }
    EXPECT_THROW(store.chunk(firstID, 3), PrivateBetaOperationError);
    EXPECT_THROW(store.chunk(firstID, -1), PrivateBetaOperationError);
}

TEST_F(RecordingStoreTest, RefusesOtherIdentifiersAndRecordingsNotKept) {
    PiecesSource audio({pcm(10, 1)});
    // An empty string, a path-like string, 33 digits, upper-case hex and a hidden name. None is 32
    // lower-case hex digits.
    const std::vector<std::string> foreign = {"", "../etc", firstID + "0",
                                              "0123456789ABCDEF0123456789abcdef", ".pending-x"};
    for (const auto& id : foreign) {
        SCOPED_TRACE(id);
        EXPECT_THROW(store.copy(id, bytesOf("{}"), audio, std::nullopt), PrivateBetaOperationError);
        EXPECT_THROW(store.remove(id), PrivateBetaOperationError);
    }
    // firstID is a valid identifier that is not kept, so these fail on the missing recording
    // rather than on its form.
    EXPECT_THROW(store.updateRecord(firstID, bytesOf("{}")), PrivateBetaOperationError);
    EXPECT_THROW(store.record(firstID), PrivateBetaOperationError);
    EXPECT_THROW(store.chunks(firstID), PrivateBetaOperationError);
    // No refused call created anything, not even a pending folder.
    EXPECT_TRUE(entries(scratch.path()).empty());
}

TEST_F(RecordingStoreTest, RemoveLeftoversClearsHiddenEntriesAndKeepsRecordings) {
    PiecesSource audio({pcm(10, 1)});
    store.copy(firstID, bytesOf("{}"), audio, std::nullopt);
    // Plants hidden, dot-named leftovers: a pending folder with partial audio, a set-aside folder
    // and a half-written record file inside the recording.
    fs::create_directory(scratch.path() / ".pending-1");
    std::ofstream(scratch.path() / ".pending-1" / "audio.pcm") << "part";
    fs::create_directory(scratch.path() / ".deleted-2");
    std::ofstream(scratch.path() / firstID / ".record.json.AbCdEf") << "half";

    store.removeLeftovers();
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{firstID});
    EXPECT_EQ(entries(scratch.path() / firstID),
              (std::vector<std::string>{"audio.pcm", "record.json"}));
}

// A copy killed with SIGKILL while its audio streams leaves no recording and nothing visible;
// after the leftovers go, the copy runs again and the recording appears once, whole.
TEST_F(RecordingStoreTest, ACopyKilledMidStreamLeavesNothingAndRunsAgainWhole) {
    std::vector<std::vector<std::uint8_t>> pieces;
    for (int i = 0; i < 6; ++i) pieces.push_back(pcm(96'000, i));
    // The child writes one byte to this pipe when it reaches piece 3, so the parent kills it
    // mid-stream rather than before or after the copy.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        PiecesSource source(pieces);
        // With 96,000-byte pieces, pausing before piece 3 leaves 288,000 bytes in the pending
        // file.
        source.beforeRead = [&](std::int64_t index) {
            if (index != 3) return;
            const char mark = 'r';
            (void)::write(ready[1], &mark, 1);
            ::pause();  // killed here, three pieces written
        };
        // The child has its own store on the same folder, so the parent sees only what reached the
        // disk.
        RecordingStore childStore(scratch.path());
        childStore.copy(firstID, bytesOf(recordText), source, std::nullopt);
        ::_exit(0);
    }
    ::close(ready[1]);
    char mark = 0;
    // Blocks until the child is paused inside copy. SIGKILL then gives it no chance to clean up.
    ASSERT_EQ(::read(ready[0], &mark, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Confirms the child died by the signal and did not reach _exit(0).
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_TRUE(store.recordings().empty());
    EXPECT_FALSE(store.contains(firstID));
    const auto left = entries(scratch.path());
    // The pending folder from the killed copy is the only entry, and its hidden name keeps it out
    // of the recordings.
    ASSERT_EQ(left.size(), 1U);  // the hidden pending folder only
    EXPECT_EQ(left[0].front(), '.');

    // A fresh store stands in for the next run: leftovers are cleared first, as the store
    // requires, and then the same copy succeeds.
    RecordingStore restarted(scratch.path());
    restarted.removeLeftovers();
    EXPECT_TRUE(entries(scratch.path()).empty());
    PiecesSource again(pieces);
    restarted.copy(firstID, bytesOf(recordText), again, std::nullopt);
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{firstID});
    EXPECT_EQ(storedAudio(restarted, firstID), joined(pieces));
    EXPECT_EQ(restarted.recordings(),
              (std::vector<KeptRecording>{{firstID, Sha256::hexDigest(recordText)}}));
}

}  // namespace
}  // namespace kavri::recordingstoretest
