// The recordings program's operations worker with its hooks and store, in this process: phone
// operations sealed as the phone seals them run through the processor, and their sealed answers
// are opened again with the request key.

#include "programs/kavri-recordings/RecordingsOperations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "backend/jobs/ComputerJobsHeld.hpp"
#include "backend/jobs/PrivateBetaInferenceDescriptors.hpp"
#include "backend/jobs/PrivateBetaOutlineRequest.hpp"
#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "backend/jobs/testing/SealedOperationTesting.hpp"
#include "backend/protocol/PrivateBetaEncryptedResult.hpp"
#include "backend/protocol/PrivateBetaResultCryptographicContext.hpp"
#include "backend/recordings/RecordingTestFixtures.hpp"
#include "inference/engines/OpenRouterEngines.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/TestData.hpp"
#include "programs/kavri-recordings/RecordingsHooks.hpp"
#include "rules/formats/OutputFormatsFixtures.hpp"
#include "rules/formats/OutputFormatsRecord.hpp"
#include "rules/notes/NotesFixtures.hpp"

namespace kavri::recordingsoperationstest {
namespace {

namespace fs = std::filesystem;
using Crypto = PrivateBetaOperationCrypto;
using testing::SealedOperation;
using testing::StoreBytes;

// Every recording-level check reads back this ID: the record fixture is renamed to it, and the
// store is queried with it.
const std::string recordingID(32, '2');

// What process reports through its callback. A success carries result, and a failure carries code
// or message. An unreadable descriptor leaves all three empty, as the last test checks.
struct Outcome {
    std::optional<DesktopOperationHandling::Bytes> result;
    std::optional<std::string> code;
    std::optional<std::string> message;
};

// Renames the fixture record to recordingID, so whatever a copy stores lands under the ID the
// tests look up.
std::string recordPlaintext() {
    return recordingtesting::renamedRecord(testing::testDataBytes("recordings/record-full.json"),
                                           recordingID);
}

// Views the string's bytes without copying them, so the string must outlive every use of the span,
// for example the store.copy call it is passed to.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Audio handed over in one piece.
struct WholeAudio final : StageAudioSource {
    // Held by reference: the StoreBytes must outlive this source.
    const StoreBytes& bytes;
    explicit WholeAudio(const StoreBytes& bytes) : bytes(bytes) {}
    // One piece only, and read ignores its index and returns every byte on each call.
    std::int64_t pieceCount() const override { return 1; }
    // Two bytes per frame, with integer division dropping an odd last byte: for example, 1,920,500
    // bytes give 960,250 frames.
    std::int64_t frameCount() const override { return static_cast<std::int64_t>(bytes.size() / 2); }
    std::vector<std::uint8_t> read(std::int64_t) override { return bytes; }
};

// A pull from the named device carrying these formats and the person's choice of clock.
std::string pullPlaintext(const std::string& deviceName, const OutputFormatsRecord& formats) {
    // Starts from the fuzz seed pull and overwrites three fields, so the same seed can stand for
    // different devices carrying different formats.
    Json pull = Json::parse(testing::testDataBytes("fuzz/RecordingPull/first-pull"));
    pull["deviceName"] = deviceName;
    pull["outputFormats"] = formats.json();
    pull["personSettings"] =
        Json{{"clock-format-v1", {{"value", "twelve"}, {"changedAtUtc", formatsFixtures::day(1)}}}};
    return pull.dump();
}

std::string fetchPlaintext(std::optional<std::int64_t> firstChunk) {
    Json fetch = Json::object();
    fetch["version"] = "kavri.recording-fetch.v2";
    // A null firstChunk asks for the record and its chunk list. A number asks for the chunks from
    // that index on: with three chunks, 1 gives two.
    fetch["firstChunk"] = firstChunk ? Json(*firstChunk) : Json(nullptr);
    return fetch.dump();
}

// The cloud as the notes see it: one scripted reply, or one failure, for every request.
struct ScriptedCloud final : OpenRouterTranscriptionTransport {
    // A reply is returned when no failure is scripted. When failure is set it wins, and reply is
    // never read.
    std::optional<OpenRouterTranscriptionResponse> reply;
    std::optional<OpenRouterTranscriptionError::Case> failure;
    // Counts every send, including the ones that throw. It is atomic because send can run on the
    // operations' own thread while the test reads it.
    std::atomic<int> sent{0};

    // Reports a missing key whenever any failure is scripted, not only keyMissing.
    bool keyStored() override { return !failure; }
    OpenRouterTranscriptionResponse send(
        const std::string&, const std::shared_ptr<TranscriptionCancellation>&) override {
        ++sent;
        // The failure is thrown after counting, so a refused request still counts as sent. With no
        // failure, callers must have set reply.
        if (failure) throw OpenRouterTranscriptionError(*failure);
        return *reply;
    }
};

// Builds a chat-completions-shaped body holding one choice, with the notes as message content and
// finish_reason "stop", and pairs it with an HTTP status. In the failure table, status 401 with
// this body maps to openrouter_key_rejected.
OpenRouterTranscriptionResponse notesReply(std::int64_t status, const std::string& notes) {
    return {
        status,
        Json{{"choices", {{{"message", {{"content", notes}}}, {"finish_reason", "stop"}}}}}.dump()};
}

// The run asks for a "## Summary" heading. The written answer's promptSha256 is compared against
// the digest of this same fixture run.
std::string notesRequest() {
    Json request = Json::object();
    request["schema"] = PrivateBetaOutlineRequest::schema;
    request["run"] = notesFixtures::run({"## Summary"}).json();
    return JsonWriter::platformStyle(request);
}

// The jobs folder holds sealed operations, the recordings folder holds the store, and the state
// folder holds settings and held-job files. Members initialise in declaration order: store and
// settings need their folders, hooks need store and settings, and operations comes last.
struct RecordingsOperationsTest : ::testing::Test {
    testing::ScratchFolder jobs;
    testing::ScratchFolder recordings;
    testing::ScratchFolder state;
    RecordingStore store{recordings.path()};
    // The settings clock is the store's fixed test time, so dates in kept settings do not depend
    // on when the test runs.
    PrivateBetaPersonSettingsStore settings{state.path(), [] { return testing::storeNow(); }};
    // Bumped by the hooks' change callback on each store write. The copy/update/delete test
    // expects 1 after the copy and 3 after the delete.
    int changes = 0;
    // Every key handed to the store-key seam, which always reports success.
    std::vector<std::string> storedKeys;
    std::shared_ptr<ScriptedCloud> cloud = std::make_shared<ScriptedCloud>();
    // The 32-character 'c' string is the outbox ID that a pull answers as outboxId.
    RecordingsHooks hooks{
        store, settings, state.path(), std::string(32, 'c'),
        RecordingsHookSeams{[this] { return operations->runningCopyName(); },
                            [this](const std::string& key) {
                                storedKeys.push_back(key);
                                return true;
                            },
                            [] { return true; },
                            [] { return std::optional<std::string>("sk-in-use"); }, cloud,
                            [this] { ++changes; }}};
    // Shared by every RecordingsOperations the fixture builds, so rebuilt operations keep the same
    // credentials.
    std::shared_ptr<testing::FixedPairKey> pairKey = std::make_shared<testing::FixedPairKey>();
    std::shared_ptr<testing::RecordingSigner> signer = std::make_shared<testing::RecordingSigner>();
    // Built on the main jobs folder. Tests that seal into another scratch folder rebuild it
    // through operationsOn.
    std::unique_ptr<RecordingsOperations> operations = operationsOn(jobs.path());

    // Operations of the store at root (each sealed operation has its own store).
    std::unique_ptr<RecordingsOperations> operationsOn(
        const fs::path& root, std::function<bool()> removeKey = [] { return true; }) {
        return std::make_unique<RecordingsOperations>(
            root, state.path(),
            [this] {
                return RecordingsOperations::Credentials{pairKey, signer};
            },
            hooks.hooks(), std::move(removeKey));
    }

    // Runs the operation as the transport hands it over: stored whole, with its trust.
    Outcome run(const SealedOperation& op) {
        // Trust is admitted in the store that holds the operation's directory, as the transport
        // does, before process is handed the descriptor.
        PrivateBetaPersistentOperationStore(op.descriptor().directory.parent_path())
            .admitOperationalTrust(op.trust(), op.manifest(), testing::storeNow());
        // Bridges the asynchronous callback. std::promise allows one set_value, so each run
        // expects the callback exactly once, and get blocks until it comes.
        std::promise<Outcome> done;
        // The descriptor carries only the request ID and the manifest digest; the operation itself
        // is found in the store.
        const std::string descriptor =
            PrivateBetaInferenceJobDescriptor(op.manifest().request().requestID(),
                                              op.manifest().manifestSHA256())
                .encode();
        operations->process(
            {descriptor.begin(), descriptor.end()}, {}, [&](auto result, auto code, auto message) {
                done.set_value({std::move(result), std::move(code), std::move(message)});
            });
        return done.get_future().get();
    }

    // The opened plaintext of the answer the operation was sealed with.
    Json answer(const SealedOperation& op) {
        const Outcome outcome = run(op);
        // On failure, prints the code and message to show why the operation produced no result.
        EXPECT_TRUE(outcome.result) << outcome.code.value_or("") << outcome.message.value_or("");
        // Returns null instead of reading a result file that was never written.
        if (!outcome.result) return Json();
        const PrivateBetaEncryptedResult result(
            Json::parse(testing::readStoreFile(op.descriptor().directory / "result.sealed")),
            testing::storeNow());
        const auto& request = op.manifest().request();
        // The context binds the request, the manifest digest, the result's creation time and the
        // request's expiry. Opening fails unless each matches what sealing used.
        const PrivateBetaResultCryptographicContext context(
            request, op.manifest().manifestSHA256(), result.createdAt(), request.expiresAt());
        // Opened with the same request key the phone sealed its request with, so a successful
        // parse shows the answer belongs to this request.
        return Json::parse(Crypto::openCiphertextThenTag(result.ciphertext(), op.requestKey(),
                                                         result.nonce(), Crypto::resultAAD(context))
                               .exposedCopy());
    }

    std::vector<std::uint8_t> storedAudio() const {
        std::vector<std::uint8_t> all;
        // Reads in pieces of at most 65,536 bytes (1 << 16) and joins them in order.
        store.readAudio(recordingID, 1 << 16, [&](std::span<const std::uint8_t> piece) {
            all.insert(all.end(), piece.begin(), piece.end());
        });
        return all;
    }
};

TEST_F(RecordingsOperationsTest, CopyUpdateAndDeleteChangeTheStoreAndAnswerTheRecordDigests) {
    const std::string record = recordPlaintext();
    const SealedOperation copy(jobs.path(), "copy_recording", record);
    const Json receipt = answer(copy);
    EXPECT_EQ(receipt["version"], "kavri.recording-copy-receipt.v1");
    EXPECT_EQ(receipt["recordingRecordSha256"], Sha256::hexDigest(record));
    const auto kept = store.record(recordingID);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), record);
    StoreBytes audio;
    // The expected audio is the sealed copy's PCM pieces laid end to end.
    for (const auto& piece : copy.pcm()) audio.insert(audio.end(), piece.begin(), piece.end());
    EXPECT_EQ(storedAudio(), audio);
    // A copy notifies exactly once.
    EXPECT_EQ(changes, 1);

    // A trailing space keeps the record parseable JSON but gives it a different digest, so the
    // update is visible.
    const std::string changed = record + " ";
    testing::ScratchFolder updateJobs;
    const SealedOperation update(updateJobs.path(), "update_recording", changed);
    // Each sealed operation has its own store, so the operations are rebuilt on the update's
    // folder.
    operations = operationsOn(updateJobs.path());
    EXPECT_EQ(answer(update)["recordingRecordSha256"], Sha256::hexDigest(changed));
    EXPECT_EQ(store.recordings().at(0).recordSha256, Sha256::hexDigest(changed));
    // The update replaced the record only; the audio stays as copied.
    EXPECT_EQ(storedAudio(), audio);

    testing::ScratchFolder deleteJobs;
    const SealedOperation remove(deleteJobs.path(), "delete_recording");
    operations = operationsOn(deleteJobs.path());
    // A delete has no record, so it answers the digest of the empty string.
    EXPECT_EQ(answer(remove)["recordingRecordSha256"], Sha256::hexDigest(""));
    EXPECT_FALSE(store.contains(recordingID));
    // Three: one notification each for the copy, the update and the delete.
    EXPECT_EQ(changes, 3);
}

TEST_F(RecordingsOperationsTest, AnArrivingCopysNameIsKeptWithItsCopy) {
    const SealedOperation copy(jobs.path(), "copy_recording", recordPlaintext());
    // Admitted ahead of answer, so the copy is known when its name arrives.
    PrivateBetaPersistentOperationStore(jobs.path())
        .admitOperationalTrust(copy.trust(), copy.manifest(), testing::storeNow());
    const auto& request = copy.manifest().request();
    // The 8-byte seed goes through copyNameNonce, as the phone would derive it.
    const auto nonceBytes = Crypto::copyNameNonce(StoreBytes(8, 0x42));
    const StoreBytes nonce(nonceBytes.begin(), nonceBytes.end());
    const std::string name = "Kitchen meeting";
    const auto sealed =
        Crypto::sealCiphertextThenTag(StoreBytes(name.begin(), name.end()), copy.requestKey(),
                                      nonce, Crypto::copyNameAAD(request, 4));
    // The name arrives before the copy runs and is kept until the copy is stored.
    operations->nameArrivingCopy(PrivateBetaSealedCopyName{
        request.requestID(), copy.manifest().manifestSHA256(), 4, nonce, sealed});
    // A name sealed under another key does not open and is dropped.
    operations->nameArrivingCopy(PrivateBetaSealedCopyName{
        std::string(32, '9'), copy.manifest().manifestSHA256(), 4, nonce, sealed});

    answer(copy);
    // Only the name that opened is stored with the recording.
    EXPECT_EQ(store.name(recordingID), name);
}

TEST_F(RecordingsOperationsTest, FetchAnswersTheRecordThenSealedChunksAndARerunFindsThemEqual) {
    const std::string record = recordPlaintext();
    // 1,920,500 bytes is two full chunks of 960,000 bytes plus a 500-byte tail, so the fetch lists
    // three chunks.
    StoreBytes audio(2 * 960'000 + 500);
    // Multiplying by 13 and truncating to a byte makes each chunk's bytes differ, so equal digests
    // also prove order.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i * 13);
    WholeAudio whole(audio);
    // Copied straight into the store, without a sealed copy operation.
    store.copy(recordingID, bytesOf(record), whole, std::nullopt);

    const SealedOperation first(jobs.path(), "fetch_recording", fetchPlaintext(std::nullopt));
    const Json fetched = answer(first);
    EXPECT_EQ(fetched["version"], "kavri.recording-fetched.v2");
    ASSERT_EQ(fetched["recording"].size(), 3U);
    EXPECT_EQ(fetched["recording"][2]["byteCount"], 500);
    // The first chunk's digest covers exactly the first 960,000 bytes.
    EXPECT_EQ(fetched["recording"][0]["sha256"],
              Sha256::hexDigest({reinterpret_cast<const char*>(audio.data()), 960'000}));

    testing::ScratchFolder laterJobs;
    // Starting from chunk 1 asks for chunks 1 and 2 of the three.
    const SealedOperation later(laterJobs.path(), "fetch_recording", fetchPlaintext(1));
    operations = operationsOn(laterJobs.path());
    const Json chunks = answer(later);
    ASSERT_EQ(chunks["chunks"].size(), 2U);
    EXPECT_EQ(chunks["firstChunk"], 1);
    // The file for chunk index 2, sealed in the operation's own directory.
    const auto chunkFile = later.descriptor().directory / "2.fetched.sealed";
    const std::string sealed = testing::readStoreFile(chunkFile);

    // As after a run killed once its chunks were written, before its answer was sealed.
    fs::remove(later.descriptor().directory / "result.sealed");
    // The finished mark is removed too, so the same request is processed again instead of being
    // treated as done.
    fs::remove(laterJobs.path() / PrivateBetaPersistentOperationStore::finishedFolderName /
               later.manifest().request().requestID());
    const Json again = answer(later);
    // The rerun leaves the chunk file byte for byte as it was.
    EXPECT_EQ(testing::readStoreFile(chunkFile), sealed);
    EXPECT_EQ(again["chunks"], chunks["chunks"]);
}

TEST_F(RecordingsOperationsTest, PullMergesSettingsAndAnswersTheKeptRecordings) {
    StoreBytes audio(100, 1);
    WholeAudio whole(audio);
    store.copy(std::string(32, 'b'), bytesOf("{\"b\":1}"), whole, std::nullopt);
    // 'a' is copied after 'b', yet the answer lists 'a' first, so the listing does not follow copy
    // order.
    store.copy(std::string(32, 'a'), bytesOf("{\"a\":1}"), whole, std::nullopt);

    const SealedOperation pull(jobs.path(), "pull_changes",
                               testing::testDataBytes("fuzz/RecordingPull/first-pull"));
    const Json changes = answer(pull);
    EXPECT_EQ(changes["version"], "kavri.recording-changes.v1");
    EXPECT_EQ(changes["complete"], true);
    // The seed pull carries nothing the store lacks, so it is answered with no changes.
    EXPECT_EQ(changes["changes"], Json::array());
    EXPECT_EQ(changes["outboxId"], std::string(32, 'c'));
    ASSERT_EQ(changes["backendRecordings"].size(), 2U);
    EXPECT_EQ(changes["backendRecordings"][0]["recordingId"], std::string(32, 'a'));
    EXPECT_EQ(changes["backendRecordings"][0]["recordSha256"], Sha256::hexDigest("{\"a\":1}"));
}

TEST_F(RecordingsOperationsTest, PullsKeepTheFormatsAndMergeAnotherDevicesWithThem) {
    using formatsFixtures::day;
    using formatsFixtures::own;
    using formatsFixtures::person;
    // Two formats, both dated day 1.
    const OutputFormatsRecord phones(
        {person(1, "Meeting", "Decisions", day(1)), person(2, "Lecture", "Terms", day(1))}, {});
    const SealedOperation first(jobs.path(), "pull_changes", pullPlaintext("Phone", phones));
    // The first pull is answered with exactly the phone's formats, and the settings keep them.
    EXPECT_EQ(OutputFormatsRecord(answer(first)["outputFormats"]), phones);
    EXPECT_EQ(settings.outputFormats().load(), phones);

    // The other device removed "Meeting" after the phone made it, changed "Lecture" later and
    // added "Interview": its later change leads the order.
    const OutputFormatsRecord pads(
        {person(2, "Lecture", "Terms and names", day(3)), person(3, "Interview", "Quotes", day(2))},
        {{own(1), day(2)}});
    testing::ScratchFolder laterJobs;
    const SealedOperation later(laterJobs.path(), "pull_changes", pullPlaintext("iPad", pads));
    operations = operationsOn(laterJobs.path());
    const Json answered = answer(later);
    // The merge equals the iPad's record: "Meeting" stays removed by its day-2 mark, and "Lecture"
    // takes its day-3 text over the phone's day 1.
    const OutputFormatsRecord merged(
        {person(2, "Lecture", "Terms and names", day(3)), person(3, "Interview", "Quotes", day(2))},
        {{own(1), day(2)}});
    EXPECT_EQ(OutputFormatsRecord(answered["outputFormats"]), merged);
    EXPECT_EQ(settings.outputFormats().load(), merged);

    // A pull that carries an older copy changes nothing and is answered the merged formats.
    testing::ScratchFolder againJobs;
    // The phone resends its day-1 formats, which are older than every entry of the merge.
    const SealedOperation again(againJobs.path(), "pull_changes", pullPlaintext("Phone", phones));
    operations = operationsOn(againJobs.path());
    EXPECT_EQ(OutputFormatsRecord(answer(again)["outputFormats"]), merged);
}

TEST_F(RecordingsOperationsTest, FormatsThatCannotBeKeptHoldBackNothingElseOfThePull) {
    // Catches log lines so the warning about the formats can be looked for afterwards.
    testing::CapturedLog log;
    // A folder where the formats file belongs: the formats can be neither read nor replaced.
    fs::create_directories(settings.outputFormats().file());
    StoreBytes audio(100, 1);
    WholeAudio whole(audio);
    store.copy(std::string(32, 'a'), bytesOf("{\"a\":1}"), whole, std::nullopt);

    const OutputFormatsRecord phones(
        {formatsFixtures::person(1, "Meeting", "Decisions", formatsFixtures::day(1))}, {});
    const SealedOperation pull(jobs.path(), "pull_changes", pullPlaintext("Phone", phones));
    const Json answered = answer(pull);
    // The formats come back null while the recordings and the clock setting are still answered and
    // kept.
    EXPECT_TRUE(answered["outputFormats"].is_null());
    EXPECT_EQ(answered["backendRecordings"].size(), 1U);
    EXPECT_EQ(answered["personSettings"]["clock-format-v1"]["value"], "twelve");
    EXPECT_EQ(settings.values().at("clock-format-v1"), "twelve");
    const auto lines = log.captured();
    // The warning is raised in the "settings" area, with the reason appended after the fixed
    // prefix.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const testing::CapturedLine& line) {
        return line.level == KavriLog::Level::warning && line.area == "settings" &&
               line.message.starts_with("the phone's output formats were not kept: ");
    }));
}

TEST_F(RecordingsOperationsTest, NotesAreWrittenFromTheLatestTranscriptRevision) {
    const std::string record = recordPlaintext();
    StoreBytes audio(100, 1);
    WholeAudio whole(audio);
    store.copy(recordingID, bytesOf(record), whole, std::nullopt);
    // The notes carry the "## Summary" heading the run asks for.
    const std::string notes = "# Plans\n## Summary\n- Hej alle sammen";
    cloud->reply = notesReply(200, notes);

    const SealedOperation write(jobs.path(), "write_outline", notesRequest());
    const Json written = answer(write);
    EXPECT_EQ(written["version"], PrivateBetaWrittenOutline::resultVersion);
    // The full record fixture's latest transcript revision is expected to be "rev:2".
    EXPECT_EQ(written["transcriptRevisionId"], "rev:2");
    EXPECT_EQ(written["backendId"], "openrouter:anthropic/claude-haiku-5.5");
    EXPECT_EQ(written["engineRevision"], OpenRouterOutlineEngine::engineRevision);
    // The model digest is the SHA-256 of the backend ID string itself.
    EXPECT_EQ(written["modelSha256"], Sha256::hexDigest("openrouter:anthropic/claude-haiku-5.5"));
    EXPECT_EQ(written["sampling"], OutlineSampling::fromPrompts);
    EXPECT_EQ(written["promptVersion"], OutlinePrompt::version);
    EXPECT_EQ(written["promptSha256"], notesFixtures::run({"## Summary"}).promptSHA256());
    EXPECT_TRUE(written["speakerRevisionId"].is_null());
    // The markdown comes back as the cloud sent it, with formatWarning false.
    EXPECT_EQ(written["outline"], (Json{{"formatWarning", false}, {"markdown", notes}}));
}

TEST_F(RecordingsOperationsTest, NotesThatCannotBeWrittenFailWithTheStagesCodes) {
    using Case = OpenRouterTranscriptionError::Case;
    const std::string full = recordPlaintext();
    Json bare = Json::parse(full);
    // The same record with no transcript revision, for the row that must be refused before
    // sending.
    bare["transcriptRevisions"] = Json::array();

    struct Row {
        std::optional<std::string> record;  // none: no recording kept
        std::optional<Case> failure;
        std::int64_t status;
        std::optional<std::string> code;  // none: a worker failure with the message
        std::string message;
        int sent;
    };
    // Each row gives what the store holds, what the cloud does, the expected code or worker
    // message, and how many requests the cloud should see.
    const std::vector<Row> rows{
        {full, Case::keyMissing, 0, "openrouter_key_missing", "", 1},
        {full, std::nullopt, 401, "openrouter_key_rejected", "", 1},
        {full, std::nullopt, 402, "openrouter_no_credit", "", 1},
        {full, Case::requestRefused, 0, std::nullopt, "requestFailed", 1},
        // No transcript revision, and no recording, are refused before anything is sent.
        {bare.dump(), std::nullopt, 200, std::nullopt, "invalidValue", 0},
        {std::nullopt, std::nullopt, 200, std::nullopt, "invalidValue", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code.value_or(row.message) + (row.record ? "" : " (nothing kept)"));
        // Cleared first so no row sees a recording kept by the row before it.
        store.remove(recordingID);
        StoreBytes audio(100, 1);
        WholeAudio whole(audio);
        if (row.record) store.copy(recordingID, bytesOf(*row.record), whole, std::nullopt);
        // The cloud is reset for each row: failure, reply and send count.
        cloud->failure = row.failure;
        cloud->reply = notesReply(row.status, "# Plans\n## Summary\n- none");
        cloud->sent = 0;
        testing::ScratchFolder rowJobs;
        const SealedOperation write(rowJobs.path(), "write_outline", notesRequest());
        // Each row seals into a fresh folder with fresh operations.
        operations = operationsOn(rowJobs.path());
        const Outcome outcome = run(write);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.code, row.code);
        // The message is compared only when no code is expected, which is the worker-failure case.
        if (!row.code) {
            EXPECT_EQ(outcome.message, row.message);
        }
        EXPECT_EQ(cloud->sent, row.sent);
    }
}

TEST_F(RecordingsOperationsTest, ProblemReportAnswersThisProgramsPart) {
    // A recording on this computer and a job held by another program show in the report.
    const auto recording =
        ComputerJobsHeld{state.path() / ComputerJobsHeld::recordingFileName}.hold();
    const auto jobsHeld = ComputerJobsHeld{state.path() / ComputerJobsHeld::jobsFileName}.hold();
    // Both holds must succeed, or the report's states would not be "recording" and "busy".
    ASSERT_TRUE(recording && jobsHeld);
    const SealedOperation report(jobs.path(), "problem_report");
    const Json part = answer(report);
    EXPECT_EQ(part["version"], "kavri.problem-report-part.v1");
    EXPECT_EQ(part["app"], "kavri-recordings");
    EXPECT_EQ(part["states"]["recording"], "recording");
    EXPECT_EQ(part["states"]["jobs"], "busy");
}

TEST_F(RecordingsOperationsTest, StopsMarkWaitingJobsAndPauseIsNotOffered) {
    // All three refuse; a waiting job is stopped through withdraw instead.
    EXPECT_FALSE(operations->pause(std::string(32, '7')));
    EXPECT_FALSE(operations->resume(std::string(32, '7')));
    EXPECT_FALSE(operations->cancel(std::string(32, '7')));

    // A job held behind a blocking key removal is stopped before it begins.
    std::promise<void> release;
    auto released = release.get_future().share();
    // Key removal now blocks until the test releases it.
    operations = operationsOn(jobs.path(), [released] {
        released.wait();
        return true;
    });
    std::promise<bool> removed;
    // Starts a removal that blocks, so the job submitted next waits behind it.
    operations->removeInheritedOpenRouterKey([&](bool done) { removed.set_value(done); });
    const SealedOperation report(jobs.path(), "problem_report");
    std::promise<Outcome> stopped;
    const std::string descriptor =
        PrivateBetaInferenceJobDescriptor(report.manifest().request().requestID(),
                                          report.manifest().manifestSHA256())
            .encode();
    operations->process(
        {descriptor.begin(), descriptor.end()}, {}, [&](auto result, auto code, auto message) {
            stopped.set_value({std::move(result), std::move(code), std::move(message)});
        });
    // The job has not begun, so withdraw succeeds. This must happen before the release, or the job
    // could start.
    EXPECT_TRUE(operations->withdraw(report.manifest().request().requestID()));
    // Lets the removal finish, after which the withdrawn job is answered.
    release.set_value();
    EXPECT_TRUE(removed.get_future().get());
    const Outcome outcome = stopped.get_future().get();
    EXPECT_FALSE(outcome.result);
    // The withdrawn job is answered "cancelled" with no result.
    EXPECT_EQ(outcome.code, "cancelled");
}

TEST_F(RecordingsOperationsTest, AWithdrawalLeavesARunningJobToFinish) {
    // A copy that runs until the test lets it go on.
    std::promise<void> running;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto held = hooks.hooks();
    // Wraps the real copy so that it signals once running, then waits for release before storing.
    held.copyRecording = [copy = held.copyRecording, &running, released](
                             const PrivateBetaRecordingRecord& record, StageAudioSource& audio) {
        running.set_value();
        released.wait();
        copy(record, audio);
    };
    // Built by hand because operationsOn always takes the unwrapped hooks.
    operations = std::make_unique<RecordingsOperations>(
        jobs.path(), state.path(),
        [this] {
            return RecordingsOperations::Credentials{pairKey, signer};
        },
        held, [] { return true; });
    const SealedOperation copy(jobs.path(), "copy_recording", recordPlaintext());
    // Run on another thread, since it blocks until the held copy is released.
    auto outcome = std::async(std::launch::async, [&] { return run(copy); });
    running.get_future().wait();
    // The copy is already running, so withdraw refuses and the copy goes on.
    EXPECT_FALSE(operations->withdraw(copy.manifest().request().requestID()));
    release.set_value();
    const Outcome ended = outcome.get();
    EXPECT_TRUE(ended.result) << ended.code.value_or("") << ended.message.value_or("");
    // The copy finished and kept the recording despite the withdrawal attempt.
    EXPECT_TRUE(store.contains(recordingID));
}

TEST_F(RecordingsOperationsTest, AnUnreadableDescriptorIsAnsweredWithNothing) {
    std::promise<Outcome> done;
    // "{}" is not a job descriptor, so process answers with no result, code or message.
    operations->process({'{', '}'}, {}, [&](auto result, auto code, auto message) {
        done.set_value({std::move(result), std::move(code), std::move(message)});
    });
    const Outcome outcome = done.get_future().get();
    EXPECT_FALSE(outcome.result || outcome.code || outcome.message);
}

}  // namespace
}  // namespace kavri::recordingsoperationstest
