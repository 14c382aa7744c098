/*
 * Drives a real PhoneLinkSession over a Unix socket pair. Rig builds a persistent operation store
 * in a scratch folder, StandInService and NameKeeper for the services, and a reader thread per
 * served link. TestPhone writes encoded wire messages and decodes the framed answers. Each test
 * sends the phone's messages in protocol order (manifest, chunks, then result requests,
 * acknowledgements, job requests, removals or copy statuses) and checks the answer kinds, failure
 * codes, the service's job count and what remains in the store's folder. A refresh serves as a
 * barrier: its answer is heard only after every earlier message was handled.
 */
#include "programs/kavri-transport/PhoneLinkSession.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "backend/jobs/PrivateBetaInferenceDescriptors.hpp"
#include "backend/jobs/PrivateBetaInferenceFailure.hpp"
#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "backend/pairing/testing/PairingTestPhone.hpp"
#include "backend/protocol/PrivateBetaCopyStatus.hpp"
#include "backend/protocol/PrivateBetaOperationCompletion.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "backend/protocol/PrivateBetaOperationFailure.hpp"
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"
#include "backend/protocol/PrivateBetaOperationJobRequest.hpp"
#include "backend/protocol/PrivateBetaOperationMissingChunks.hpp"
#include "backend/protocol/PrivateBetaOperationProgress.hpp"
#include "backend/protocol/PrivateBetaOperationResultRequest.hpp"
#include "backend/protocol/PrivateBetaOperationWireCodec.hpp"
#include "backend/protocol/PrivateBetaPairingRemoval.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/system/UnixSockets.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::phonelinksessiontest {
namespace {

using Message = PrivateBetaOperationWireMessage;
using Code = PrivateBetaOperationFailureCode;
using testing::StoreOperation;

// Stands in for the inference program: seals a result into the store and answers it, or fails.
class StandInService final : public PrivateBetaOperationProcessing {
  public:
    // How a withdrawal is answered: the job has begun, or it is taken back and its queued job
    // ends "cancelled" after the answer or before it.
    enum class Withdrawal { begun, begunAfterItsResult, takenBack, takenBackAfterItsEnd };

    // The store is held by reference, so it must outlive the service; Rig declares its store
    // before its service, which gives that order. The operations are the only requests this
    // service can seal, looked up by request identifier.
    StandInService(PrivateBetaPersistentOperationStore& store,
                   std::vector<const StoreOperation*> operations)
        : store_(store), operations_(std::move(operations)) {}

    // Counts the job, then plays every configured report through progress before deciding how the
    // job ends. With failsWith set, the job fails with that code and nothing is sealed. A held or
    // queued job keeps its callbacks and returns without an end. Any other job is sealed and
    // completed at once, on the calling thread.
    void process(const PrivateBetaInferenceJobDescriptor& job,
                 std::function<void(const PrivateBetaInferenceUpdate&)> progress,
                 std::function<void(PrivateBetaInferenceOutcome)> completion) override {
        // Atomic because the test thread reads jobs while a session's thread may be calling
        // process.
        ++jobs;
        for (const auto& update : reports) progress(update);
        if (failsWith) {
            // The code reaches the phone unchanged as the "failure" answer, as
            // TheServicesFailureAndAnUnsignedAcknowledgementReachThePhone checks with
            // notEnoughMemory.
            completion(std::make_exception_ptr(*PrivateBetaInferenceFailure::of(*failsWith)));
            return;
        }
        // holds seals the result before keeping the job, so the store already holds a sealed
        // result while the session still counts the job as running. That is the case where a
        // result request must wait for the job's own delivery. queues seals nothing, so a
        // withdrawal can take the job back with nothing stored.
        if (holds || queues) {
            // Sealed, as a job whose reply is still on its way; or waiting for its turn.
            if (holds) seal(job);
            {
                // The per-request callbacks are guarded because report() and release(requestID)
                // call them from other threads, such as the std::async task in
                // AJobsProgressToAPhoneThatReadsNothingHoldsUpNoOtherAnswerOfItsService.
                const std::lock_guard hold(lock_);
                progressOf_[job.requestID()] = progress;
                completionOf_[job.requestID()] = completion;
            }
            // Only the latest held job's callbacks are kept here, outside the lock. pause, resume,
            // withdraw and the argument-less release() use them, so with two held jobs they act on
            // the second one processed.
            heldProgress_ = std::move(progress);
            heldCompletion_ = std::move(completion);
            return;
        }
        complete(job, completion);
    }
    // Withdrawals go through withdraw(), so this records nothing.
    void cancel(const std::string&) override {}
    // A held job reports itself once more when paused or resumed, so the phone hears the change.
    void pause(const std::string& requestID) override {
        // The session sends a fresh desktop_progress for the report that follows, which is how the
        // phone hears the pause take effect.
        note("pause", requestID);
        reportAgain();
    }
    void resume(const std::string& requestID) override {
        note("resume", requestID);
        reportAgain();
    }
    // The answer and the job's end come in the order each case needs. begunAfterItsResult seals
    // and completes the job before answering. takenBackAfterItsEnd ends it "cancelled" before
    // answering. takenBack answers first, then ends it. begun only answers and leaves the job
    // held, so the session must keep it running and deliver its later end.
    void withdraw(const std::string& requestID, PrivateBetaInferenceAnswer completion) override {
        note("withdraw", requestID);
        if (withdrawal == Withdrawal::begunAfterItsResult) release();
        if (withdrawal == Withdrawal::takenBackAfterItsEnd) endCancelled();
        const bool takenBack =
            withdrawal == Withdrawal::takenBack || withdrawal == Withdrawal::takenBackAfterItsEnd;
        // true when the queued job was taken back. The tests see that the phone then hears started
        // false and the operation's folder is removed.
        completion(takenBack);
        if (withdrawal == Withdrawal::takenBack) endCancelled();
    }
    // What the phone asked of the service, each as its kind and request.
    std::vector<std::pair<std::string, std::string>> asked() const {
        // Returns a copy, so the caller can compare it while the session's threads keep noting
        // requests.
        const std::lock_guard hold(lock_);
        return asked_;
    }

    // Reports on the held job of the request, as the service's connection does.
    void report(const std::string& requestID, const PrivateBetaInferenceUpdate& update) {
        std::function<void(const PrivateBetaInferenceUpdate&)> progress;
        {
            const std::lock_guard hold(lock_);
            // at() throws std::out_of_range when no job of that request was held or queued.
            progress = progressOf_.at(requestID);
        }
        progress(update);
    }
    // Finishes the held job of the request.
    void release(const std::string& requestID) {
        std::function<void(PrivateBetaInferenceOutcome)> completion;
        {
            const std::lock_guard hold(lock_);
            completion = completionOf_.at(requestID);
        }
        // Only the completion was kept, so the descriptor is rebuilt from the request identifier
        // and that operation's manifest digest.
        complete(PrivateBetaInferenceJobDescriptor(
                     requestID, operationOf(requestID).manifest().manifestSHA256()),
                 completion);
    }
    // Finishes the held job.
    void release() {
        // Always the first operation given at construction (the Rig's own), finished with the
        // latest held completion.
        const auto& operation = *operations_.front();
        complete(PrivateBetaInferenceJobDescriptor(operation.requestID(),
                                                   operation.manifest().manifestSHA256()),
                 heldCompletion_);
    }

    std::atomic<int> jobs{0};
    // When set, every job ends with this failure code after its reports.
    std::optional<Code> failsWith;
    // Played in order through each job's progress, before it is held or ends.
    std::vector<PrivateBetaInferenceUpdate> reports;
    // While set, every job processed is held, its result already in the store, until a release
    // call.
    bool holds = false;   // keeps a job running, its result sealed, until release()
    bool queues = false;  // keeps a job waiting for its turn, until it is withdrawn
    Withdrawal withdrawal = Withdrawal::begun;

  private:
    // Finds by request identifier through a projection. It dereferences without checking, so it is
    // called only with the requests of the operations given.
    const StoreOperation& operationOf(const std::string& requestID) const {
        return **std::ranges::find(operations_, requestID, &StoreOperation::requestID);
    }
    // Builds the operation's sealed result at the store's test time and admits it against its
    // manifest. It returns the result so complete can report its ciphertext digest.
    PrivateBetaEncryptedResult seal(const PrivateBetaInferenceJobDescriptor& job) {
        const auto& operation = operationOf(job.requestID());
        auto result = operation.result(testing::storeNow());
        store_.admitEncryptedResult(result, operation.manifest());
        return result;
    }
    // The session is handed only digests (request, manifest, ciphertext). The result the phone
    // hears is the one sealed into the store just before.
    void complete(const PrivateBetaInferenceJobDescriptor& job,
                  const std::function<void(PrivateBetaInferenceOutcome)>& completion) {
        const auto result = seal(job);
        completion(PrivateBetaInferenceResultDescriptor(job.requestID(), job.manifestSHA256(),
                                                        result.ciphertextSHA256()));
    }
    // Does nothing when no job was held or queued.
    void endCancelled() {
        if (!heldCompletion_) return;
        heldCompletion_(std::make_exception_ptr(*PrivateBetaInferenceFailure::of(Code::cancelled)));
    }
    // A bare "computer not busy" report, just to make the session send the job's standing again.
    void reportAgain() {
        if (heldProgress_) heldProgress_({PrivateBetaInferenceUpdate::ComputerBusy{false}});
    }
    // Kinds are noted in call order; tests compare the whole list, so order and duplicates matter.
    void note(std::string kind, const std::string& requestID) {
        const std::lock_guard hold(lock_);
        asked_.emplace_back(std::move(kind), requestID);
    }

    PrivateBetaPersistentOperationStore& store_;
    const std::vector<const StoreOperation*> operations_;
    std::function<void(const PrivateBetaInferenceUpdate&)> heldProgress_;
    std::function<void(PrivateBetaInferenceOutcome)> heldCompletion_;
    mutable std::mutex lock_;
    // Keyed by request identifier, so two held jobs (one per link) can be reported on and finished
    // apart.
    std::map<std::string, std::function<void(const PrivateBetaInferenceUpdate&)>> progressOf_;
    std::map<std::string, std::function<void(PrivateBetaInferenceOutcome)>> completionOf_;
    std::vector<std::pair<std::string, std::string>> asked_;
};

// Stands in for the recordings service: keeps the copy names it is handed.
class NameKeeper final : public PrivateBetaArrivingCopyNaming {
  public:
    // Guarded because the session's reading thread appends while the test thread reads names().
    void nameArrivingCopy(const PrivateBetaSealedCopyName& name) override {
        const std::lock_guard hold(lock_);
        names_.push_back(name);
    }
    std::vector<PrivateBetaSealedCopyName> names() const {
        const std::lock_guard hold(lock_);
        return names_;
    }

  private:
    mutable std::mutex lock_;
    std::vector<PrivateBetaSealedCopyName> names_;
};

// The phone's end of the link: sends messages and reads the computer's answers.
class TestPhone {
  public:
    // Owns the phone's end of the socket pair.
    explicit TestPhone(FileDescriptor socket) : stream_(std::move(socket)) {}

    void send(const Message& message) {
        // One whole encoded frame per message, written in full before returning.
        stream_.writeAll(PrivateBetaOperationWireCodec::encode(message));
    }

    // Reads up to 64 KiB at a time into the frame accumulator. Any extra whole frames wait in
    // frames_ for the next call. A read of zero bytes means the computer closed the stream; the
    // runtime_error thrown then is how tests see a link end. Each frame is decoded at the store's
    // test time against the given manifest, which records bound to a manifest need.
    Message receive(const PrivateBetaAnalysisManifest& manifest) {
        while (frames_.empty()) {
            std::vector<std::uint8_t> buffer(65'536);
            const auto count = stream_.readSome(buffer);
            if (count == 0) throw std::runtime_error("the computer ended the link");
            for (const auto frame : accumulator_.append(std::span(buffer).first(count))) {
                frames_.emplace_back(frame.begin(), frame.end());
            }
        }
        const auto frame = std::move(frames_.front());
        frames_.erase(frames_.begin());
        return PrivateBetaOperationWireCodec::decode(frame, testing::storeNow(), &manifest,
                                                     std::nullopt);
    }

    // Shutting the socket ends the session's stream, so its run() returns and the reader thread
    // can be joined.
    void end() { stream_.shutdown(); }

  private:
    testing::DescriptorByteStream stream_;
    PrivateBetaOperationFrameAccumulator accumulator_;
    std::vector<std::vector<std::uint8_t>> frames_;
};

// The phone's refresh of its pairing, with the extra members.
Message refreshRequest(Json extra = Json::object()) {
    // version and frameType are set after the extra members, so extra cannot replace them.
    // Anything else in extra travels along, to check that none of it is echoed.
    extra["version"] = std::string(PrivateBetaPairingRefreshPayload::version);
    extra["frameType"] = std::string(PrivateBetaPairingRefreshPayload::requestFrameType);
    return Message(Message::Case::mobileRefresh,
                   PrivateBetaPairingRefreshPayload(
                       extra, PrivateBetaPairingRefreshPayload::requestFrameType));
}

Code failureCode(const Message& message) {
    // A non-fatal expectation, so a wrong kind is reported before the record is read.
    EXPECT_EQ(message.kind(), Message::Case::failure);
    return message.record<PrivateBetaOperationFailure>().code();
}

// Declaration order matters. folder, root and store come before the operations and the service
// that use them. copy comes before operation, so the constructor sets copy before operation's
// initializer reads it.
struct Rig {
    testing::ScratchFolder folder;
    // The store's folder gets owner-only permissions.
    // AMessageWhoseOperationTheStoreCannotTellIsRefusedAndTheLinkServesOn adds group read to one
    // chunk file to make the store refuse the operation.
    std::filesystem::path root = [this] {
        auto path = folder / "SealedJobs";
        std::filesystem::create_directory(path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }();
    std::shared_ptr<PrivateBetaPersistentOperationStore> store =
        std::make_shared<PrivateBetaPersistentOperationStore>(root);
    bool copy;  // a copy of a recording, with its recording record
    // Request identifier of 32 '4's, issued a minute ago, expiring in two hours, with two chunks
    // (missing list {0, 1}). It is a recording copy, and so has a recording record, only when copy
    // is set.
    StoreOperation operation{{std::string(32, '4'), testing::storeNow() - std::chrono::minutes(1),
                              testing::storeNow() + std::chrono::hours(2), 2, 160, copy},
                             testing::storeNow()};
    // Another operation of the phone, a transcription.
    StoreOperation other{{std::string(32, '6'), testing::storeNow() - std::chrono::minutes(1),
                          testing::storeNow() + std::chrono::hours(2), 2, 160, false},
                         testing::storeNow()};
    // One service for both operations and every link, so a later link's requests reach jobs
    // started on an earlier one.
    StandInService service{*store, {&operation, &other}};
    NameKeeper names;
    // Atomics because the session's threads read them through the lambdas in serve() while the
    // test thread changes them.
    std::atomic<bool> stillPaired{true};
    std::atomic<PhonePairingRemoval> removalOutcome{PhonePairingRemoval::removed};
    bool signatureGood = true;
    std::chrono::steady_clock::duration pausedInterval;
    // Shared by every link the Rig serves, as the program's links share it. This is how a
    // withdrawal on a later link finds the job an earlier link handed over.
    const std::shared_ptr<HandedOverJobs> handedOver = std::make_shared<HandedOverJobs>();
    std::optional<TestPhone> phone;
    // Held by unique_ptr, so the references laterLink returns stay valid as the vector grows.
    std::vector<std::unique_ptr<TestPhone>> laterPhones;
    // One thread per served link, each running that link's session until its stream ends.
    std::vector<std::thread> readers;

    PhoneLinkOutbox::Limits outgoing;

    // The socket pair is made and the computer's end served at once, so the phone can send as soon
    // as the Rig exists.
    explicit Rig(bool copyShape = false,
                 std::chrono::steady_clock::duration interval = std::chrono::seconds(20),
                 PhoneLinkOutbox::Limits outgoingLimits = {})
        : copy(copyShape), pausedInterval(interval), outgoing(outgoingLimits) {
        auto [computerEnd, phoneEnd] = UnixSockets::pair();
        phone.emplace(std::move(phoneEnd));
        serve(std::move(computerEnd));
    }
    // Every phone's socket is shut first, so each session's run() returns; joining before that
    // would wait forever.
    ~Rig() {
        phone->end();
        for (auto& later : laterPhones) later->end();
        for (auto& reader : readers) reader.join();
    }

    // The phone's end of another link of this computer, as after a reconnection.
    TestPhone& laterLink() {
        auto [computerEnd, phoneEnd] = UnixSockets::pair();
        laterPhones.push_back(std::make_unique<TestPhone>(std::move(phoneEnd)));
        serve(std::move(computerEnd));
        return *laterPhones.back();
    }

    // The stream and the session are both captured by the reader thread. That keeps the stream
    // alive for the whole of run(), which the session requires, and keeps the session in a
    // shared_ptr as run() requires. Every stage gets the same service. Trust goes to other for its
    // request identifier and to operation for any other, and the acknowledgement check answers
    // signatureGood.
    void serve(FileDescriptor computerEnd) {
        auto stream = std::make_shared<testing::DescriptorByteStream>(std::move(computerEnd));
        PhoneLinkServices services{
            store,
            std::make_shared<CompanionSystemClock>(),
            [this](PrivateBetaOperationStage) { return &service; },
            [this](const PrivateBetaOperationRequest& request) {
                return (request.requestID() == other.requestID() ? other : operation).trust();
            },
            [this](const PrivateBetaOperationImportAcknowledgement&) { return signatureGood; },
            {},
            pausedInterval};
        services.stillPaired = [this] { return stillPaired.load(); };
        services.removePairing = [this](const PrivateBetaPairingRemoval&) {
            return removalOutcome.load();
        };
        services.copyNaming = [this]() -> PrivateBetaArrivingCopyNaming* { return &names; };
        services.handedOver = handedOver;
        services.outgoing = outgoing;
        // The services are copied, so each link's session keeps its own functions but shares the
        // store, service and handedOver.
        auto session = std::make_shared<PhoneLinkSession>(services, *stream);
        readers.emplace_back([session, stream] { session->run(); });
    }

    // Decodes against the Rig's own operation's manifest.
    Message receive() { return phone->receive(operation.manifest()); }
    // Hands the other operation over on the link; its job is held when the service holds jobs.
    void handOverOther(TestPhone& link) {
        link.send(Message(Message::Case::mobileManifest, other.manifest()));
        EXPECT_EQ(link.receive(other.manifest()).kind(), Message::Case::desktopMissingChunks);
        link.send(Message(Message::Case::mobileChunk, other.chunk(0)));
        link.send(Message(Message::Case::mobileChunk, other.chunk(1)));
    }
    void sendManifest() {
        phone->send(Message(Message::Case::mobileManifest, operation.manifest()));
    }
    void sendChunk(std::int64_t sequence) {
        phone->send(Message(Message::Case::mobileChunk, operation.chunk(sequence)));
    }
    void sendJobRequest(Message::Case kind) {
        phone->send(Message(kind, PrivateBetaOperationJobRequest(operation.requestID())));
    }
    // Answered in turn, so every message sent before it has been handled once it is heard.
    void sendRefresh(Json extra = Json::object()) { phone->send(refreshRequest(std::move(extra))); }
    // The manifest (its missing chunks read) and every chunk.
    void handOverWhole() {
        sendManifest();
        receive();
        sendChunk(0);
        sendChunk(1);
    }
    // The operation's pieces stored as a link of an earlier run left them: every chunk, or the
    // first alone.
    void storeHandedOver(bool whole) {
        // Writes the pieces straight into the store, as if an earlier run had left them, so the
        // link's session never saw the manifest.
        store->admitManifest(operation.manifest());
        store->admitOperationalTrust(operation.trust(), operation.manifest(), testing::storeNow());
        for (std::int64_t sequence = 0; sequence < (whole ? 2 : 1); ++sequence)
            store->admitChunk(operation.chunk(sequence), operation.manifest());
    }
    // The answer to a withdrawal of the operation: whether its job had started.
    bool withdraw() {
        // The answer is read after any repeated progress of a paused job; anything else throws.
        sendJobRequest(Message::Case::mobileWithdraw);
        auto heard = receive();
        // A repeat of a paused job's progress may have been on its way already.
        while (heard.kind() == Message::Case::desktopProgress) heard = receive();
        if (heard.kind() != Message::Case::desktopWithdrawn)
            throw std::runtime_error("the withdrawal was not answered");
        return heard.record<PrivateBetaOperationWithdrawn>().started();
    }
    // The operation is held while its folder under the store's root exists.
    bool stored() const { return std::filesystem::exists(root / operation.requestID()); }
    void sendResultRequest() {
        // Issued now and readable for an hour, so it never expires during a test.
        const auto now = testing::storeNow();
        phone->send(Message(Message::Case::mobileResultRequest,
                            PrivateBetaOperationResultRequest(
                                operation.requestID(), operation.manifest().manifestSHA256(), now,
                                now + std::chrono::hours(1), now)));
    }
    // The signature check answers signatureGood, so a digest of another result passes that check
    // and is judged on the digest alone.
    void sendAcknowledgement(const std::string& ciphertextSHA256) {
        phone->send(Message(Message::Case::mobileImportAcknowledgement,
                            operation.acknowledgement(ciphertextSHA256, testing::storeNow())));
    }
};

// Trace: the manifest gets missing {0, 1}. Chunk 1 and the manifest again give missing {0}, with
// no job yet. Chunk 0 makes the operation whole and one job runs.
TEST(PhoneLinkSession, AWholeOperationRunsOnceAndCompletes) {
    Rig rig;
    rig.sendManifest();
    auto missing = rig.receive();
    ASSERT_EQ(missing.kind(), Message::Case::desktopMissingChunks);
    EXPECT_EQ(missing.record<PrivateBetaOperationMissingChunks>().missingSequences(),
              (std::vector<std::int64_t>{0, 1}));

    // The manifest again, as after a reconnection: only what is missing is asked for.
    rig.sendChunk(1);
    rig.sendManifest();
    missing = rig.receive();
    EXPECT_EQ(missing.record<PrivateBetaOperationMissingChunks>().missingSequences(),
              (std::vector<std::int64_t>{0}));
    EXPECT_EQ(rig.service.jobs, 0);

    rig.sendChunk(0);
    const auto result = rig.receive();
    ASSERT_EQ(result.kind(), Message::Case::desktopResult);
    EXPECT_EQ(rig.service.jobs, 1);
    const std::string digest = result.record<PrivateBetaEncryptedResult>().ciphertextSHA256();

    // A foreign acknowledgement deletes nothing; the right one completes the operation.
    rig.sendAcknowledgement(std::string(64, 'f'));
    // A digest of 64 'f's names no result of this operation, so the answer is resultRejected and
    // the folder stays.
    EXPECT_EQ(failureCode(rig.receive()), Code::resultRejected);
    EXPECT_TRUE(std::filesystem::exists(rig.root / rig.operation.requestID()));
    rig.sendAcknowledgement(digest);
    const auto completion = rig.receive();
    ASSERT_EQ(completion.kind(), Message::Case::completion);
    EXPECT_EQ(completion.record<PrivateBetaOperationCompletion>().resultCiphertextSHA256(), digest);
    // Removal happens after the completion is sent, so the test waits for it.
    EXPECT_TRUE(testing::awaitRemoved(rig.root / rig.operation.requestID()));

    // The sealed request cannot be handed over again.
    rig.sendManifest();
    // The same request, now sealed, is refused as a duplicate and starts no second job.
    EXPECT_EQ(failureCode(rig.receive()), Code::conflictingDuplicate);
    EXPECT_EQ(rig.service.jobs, 1);
}

// The second manifest finds the stored result and gets it again, so the job count stays at one.
TEST(PhoneLinkSession, AStoredResultIsSentAgainWithoutASecondJob) {
    Rig rig;
    rig.sendManifest();
    rig.receive();
    rig.sendChunk(0);
    rig.sendChunk(1);
    ASSERT_EQ(rig.receive().kind(), Message::Case::desktopResult);
    rig.sendManifest();
    EXPECT_EQ(rig.receive().kind(), Message::Case::desktopResult);
    EXPECT_EQ(rig.service.jobs, 1);
}

// The job is held with its result sealed, so the first result request arrives while the job runs
// on this link. The refresh shows that request was handled with nothing sent. The release then
// brings exactly one result.
TEST(PhoneLinkSession, AResultRequestRightAfterThePiecesIsAnsweredByTheJobsOneDelivery) {
    Rig rig;
    rig.service.holds = true;
    rig.handOverWhole();
    // Asked while the job runs, its result already sealed and its reply on its way.
    rig.sendResultRequest();
    rig.sendRefresh();
    ASSERT_EQ(rig.receive().kind(), Message::Case::desktopRefresh);
    rig.service.release();
    const auto result = rig.receive();
    ASSERT_EQ(result.kind(), Message::Case::desktopResult);
    // Asked again once it was read, it is sent again; nothing else comes before the completion.
    rig.sendResultRequest();
    // A request after the delivery was read is answered by a new delivery from the store.
    EXPECT_EQ(rig.receive().kind(), Message::Case::desktopResult);
    rig.sendAcknowledgement(result.record<PrivateBetaEncryptedResult>().ciphertextSHA256());
    EXPECT_EQ(rig.receive().kind(), Message::Case::completion);
    EXPECT_EQ(rig.service.jobs, 1);
}

TEST(PhoneLinkSession, TheServicesFailureAndAnUnsignedAcknowledgementReachThePhone) {
    Rig rig;
    // Every job fails with notEnoughMemory after its reports, and the phone hears that code.
    rig.service.failsWith = Code::notEnoughMemory;
    rig.sendManifest();
    rig.receive();
    rig.sendChunk(0);
    rig.sendChunk(1);
    EXPECT_EQ(failureCode(rig.receive()), Code::notEnoughMemory);

    rig.signatureGood = false;
    rig.sendAcknowledgement(std::string(64, 'a'));
    // An acknowledgement that fails the signature check is refused as unauthorized and deletes
    // nothing.
    EXPECT_EQ(failureCode(rig.receive()), Code::unauthorized);
    EXPECT_TRUE(std::filesystem::exists(rig.root / rig.operation.requestID()));
}

TEST(PhoneLinkSession, EveryReportOfTheJobReachesThePhoneWithTheJobsWholeStanding) {
    Rig rig;
    const std::vector<std::uint8_t> tail(8, 7);
    const auto nonce = PrivateBetaOperationCrypto::provisionalLinesNonce(tail);
    const std::vector<std::uint8_t> ciphertext(40, 9);
    using Update = PrivateBetaInferenceUpdate;
    // As the inference program sends them: a step's lines, then the step's own report.
    rig.service.reports = {
        Update{Update::ComputerBusy{true}},
        Update{Update::ComputerBusy{false}},
        Update{PrivateBetaSealedLines(1, nonce, ciphertext)},  // before any total is known
        Update{*EngineProgress::make(1, 50, {})},
        Update{Update::OpenRouterLine{true}},
        Update{PrivateBetaJobTurn::begun},  // nothing the phone is shown
        Update{PrivateBetaSealedLines(7, nonce, ciphertext)},
        Update{Update::OpenRouterLine{false}},  // from another thread, between lines and report
        Update{*EngineProgress::make(7, 50, {})},
        Update{PrivateBetaSealedLines(9, nonce, ciphertext)},  // whose report never comes
        Update{*EngineProgress::make(10, 50, {})},
        Update{Update::ModelHold{PrivateBetaModelHold::waiting()}},
    };
    rig.sendManifest();
    rig.receive();
    rig.sendChunk(0);
    rig.sendChunk(1);

    // One row per desktop_progress expected, in order.
    struct Expected {
        std::optional<std::pair<std::int64_t, std::int64_t>> units;
        bool paused, busy, openRouter, model, lines;
    };
    const std::vector<Expected> expected = {
        {std::nullopt, true, true, false, false, false},
        {std::nullopt, false, false, false, false, false},
        {std::pair{1, 50}, false, false, false, false, true},
        {std::pair{1, 50}, false, false, true, false, false},
        {std::pair{1, 50}, false, false, false, false, false},
        {std::pair{7, 50}, false, false, false, false, true},
        {std::pair{10, 50}, false, false, false, false, false},
        {std::pair{10, 50}, false, false, false, true, false},
    };
    // Each report must carry the job's whole standing, not just the update that caused it.
    for (std::size_t index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE(index);
        const auto message = rig.receive();
        ASSERT_EQ(message.kind(), Message::Case::desktopProgress);
        const auto& progress = message.record<PrivateBetaOperationProgress>();
        const auto& want = expected[index];
        EXPECT_EQ(progress.requestID(), rig.operation.requestID());
        ASSERT_EQ(progress.progress().has_value(), want.units.has_value());
        if (want.units) {
            EXPECT_EQ(progress.progress()->completed(), want.units->first);
            EXPECT_EQ(progress.progress()->total(), want.units->second);
        }
        EXPECT_EQ(progress.paused(), want.paused);
        EXPECT_EQ(progress.computerBusy(), want.busy);
        EXPECT_EQ(progress.waitsForOpenRouter(), want.openRouter);
        EXPECT_EQ(progress.waitsForModel(), want.model);
        EXPECT_EQ(progress.linesCiphertext().has_value(), want.lines);
        if (want.lines) {
            EXPECT_EQ(*progress.linesCiphertext(), ciphertext);
            EXPECT_TRUE(std::ranges::equal(*progress.linesNonce(), nonce));
        }
    }
    // After the reports, the job's end delivers the result.
    EXPECT_EQ(rig.receive().kind(), Message::Case::desktopResult);
}

TEST(PhoneLinkSession, ThePhonePausesResumesAndWithdrawsItsJob) {
    // A 20 ms repeat interval makes the paused progress come again quickly.
    Rig rig(false, std::chrono::milliseconds(20));
    rig.service.holds = true;
    rig.sendManifest();
    rig.receive();
    rig.sendChunk(0);
    rig.sendChunk(1);

    // Paused, the job's progress comes again and again until the phone resumes it.
    rig.sendJobRequest(Message::Case::mobilePause);
    // Three paused reports: at most the first comes from the service's report on pause; the others
    // are repeats.
    for (int heard = 0; heard < 3; ++heard) {
        const auto progress = rig.receive();
        ASSERT_EQ(progress.kind(), Message::Case::desktopProgress);
        EXPECT_TRUE(progress.record<PrivateBetaOperationProgress>().paused());
    }
    rig.sendJobRequest(Message::Case::mobileResume);
    // Repeats already on their way may still say paused; the loop reads until an unpaused report.
    for (;;) {
        const auto progress = rig.receive();
        ASSERT_EQ(progress.kind(), Message::Case::desktopProgress);
        if (!progress.record<PrivateBetaOperationProgress>().paused()) break;
    }

    // The job has begun: the withdrawal says so and the operation stays.
    EXPECT_TRUE(rig.withdraw());
    EXPECT_TRUE(rig.stored());
    rig.service.release();
    EXPECT_EQ(rig.receive().kind(), Message::Case::desktopResult);
}

// Only chunk 0 arrives, so no job starts.
TEST(PhoneLinkSession, AWithdrawalBeforeTheJobStartsRemovesWhatThePhoneHandedOver) {
    Rig rig;
    rig.sendManifest();
    rig.receive();
    rig.sendChunk(0);
    // No job was handed over, so the session answers without the service, which is asked nothing,
    // and the folder goes.
    EXPECT_FALSE(rig.withdraw());
    EXPECT_FALSE(rig.stored());
    EXPECT_TRUE(rig.service.asked().empty());
    // The last chunk of the withdrawn operation starts nothing: the store no longer holds the
    // operation and refuses it. Handed over again, the whole of it is asked for.
    rig.sendChunk(1);
    const auto refused = rig.receive();
    ASSERT_EQ(refused.kind(), Message::Case::failure);
    EXPECT_EQ(refused.record<PrivateBetaOperationFailure>().code(),
              PrivateBetaOperationFailureCode::invalidMessage);
    rig.sendManifest();
    const auto missing = rig.receive();
    ASSERT_EQ(missing.kind(), Message::Case::desktopMissingChunks);
    EXPECT_EQ(missing.record<PrivateBetaOperationMissingChunks>().missingSequences(),
              (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(rig.service.jobs, 0);
}

// The first link's job is held. A later link's withdrawal reaches the same service through the
// shared handed-over jobs. The result still goes out on the first link when the job ends.
TEST(PhoneLinkSession, AWithdrawalOnALaterLinkReachesTheServiceThatHoldsTheJob) {
    Rig rig;
    rig.service.holds = true;
    rig.handOverWhole();
    rig.sendRefresh();
    ASSERT_EQ(rig.receive().kind(), Message::Case::desktopRefresh);

    auto& later = rig.laterLink();
    later.send(Message(Message::Case::mobileWithdraw,
                       PrivateBetaOperationJobRequest(rig.operation.requestID())));
    const auto heard = later.receive(rig.operation.manifest());
    ASSERT_EQ(heard.kind(), Message::Case::desktopWithdrawn);
    EXPECT_TRUE(heard.record<PrivateBetaOperationWithdrawn>().started());
    EXPECT_EQ(rig.service.asked(), (std::vector<std::pair<std::string, std::string>>{
                                       {"withdraw", rig.operation.requestID()}}));
    EXPECT_TRUE(rig.stored());
    rig.service.release();
    EXPECT_EQ(rig.receive().kind(), Message::Case::desktopResult);
}

// Every case starts on a fresh link that saw no manifest. A whole stored operation counts as
// handed over, so pause, resume and withdrawal reach the service. A partial one was never handed
// over, so the service hears nothing and the withdrawal removes it. started always equals stored.
// No case runs a job, since no link received the pieces.
TEST(PhoneLinkSession, AJobRequestOnALaterRunGoesToTheServiceItsStoredOperationNames) {
    using Withdrawal = StandInService::Withdrawal;
    using Asked = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        bool whole;  // every chunk stored, so an earlier run handed its job over
        Withdrawal withdrawal;
        bool started;  // what the phone hears
    };
    const std::vector<Case> cases = {
        {"a job that began", true, Withdrawal::begun, true},
        {"a job waiting for its turn", true, Withdrawal::takenBack, false},
        {"an operation still being handed over", false, Withdrawal::begun, false},
    };
    for (const auto& want : cases) {
        SCOPED_TRACE(want.what);
        Rig rig;  // its link has handed nothing over, as after a restart
        rig.service.withdrawal = want.withdrawal;
        rig.storeHandedOver(want.whole);
        rig.sendJobRequest(Message::Case::mobilePause);
        rig.sendJobRequest(Message::Case::mobileResume);
        EXPECT_EQ(rig.withdraw(), want.started);
        EXPECT_EQ(rig.stored(), want.started);
        const std::string& id = rig.operation.requestID();
        const Asked asked = {{"pause", id}, {"resume", id}, {"withdraw", id}};
        EXPECT_EQ(rig.service.asked(), want.whole ? asked : Asked{});
        EXPECT_EQ(rig.service.jobs, 0);
    }
}

// A queued job taken back is answered once as not started, whichever of the service's answer and
// its "cancelled" end came first. The refresh then shows that the end sent nothing more.
TEST(PhoneLinkSession, AWithdrawalIsAnsweredOnceWhetherItsAnswerOrTheJobsEndComesFirst) {
    using Withdrawal = StandInService::Withdrawal;
    for (const auto withdrawal : {Withdrawal::takenBack, Withdrawal::takenBackAfterItsEnd}) {
        SCOPED_TRACE(static_cast<int>(withdrawal));
        Rig rig;
        rig.service.queues = true;
        rig.service.withdrawal = withdrawal;
        rig.handOverWhole();
        EXPECT_FALSE(rig.withdraw());
        EXPECT_FALSE(rig.stored());
        // The job's end ("cancelled") is not told: the next thing heard answers the refresh.
        rig.sendRefresh();
        EXPECT_EQ(rig.receive().kind(), Message::Case::desktopRefresh);
    }
    // A job that had begun ends after the answer, even when its end came first.
    Rig rig;
    rig.service.queues = true;
    rig.service.withdrawal = Withdrawal::begunAfterItsResult;
    rig.handOverWhole();
    EXPECT_TRUE(rig.withdraw());
    EXPECT_EQ(rig.receive().kind(), Message::Case::desktopResult);
}

// After its result went out, a withdrawal is answered as begun and result.sealed stays. Even once
// the operation is acknowledged and deleted, a withdrawal is still answered as begun without
// asking the service.
TEST(PhoneLinkSession, AWithdrawalAfterTheResultWasSentIsAnsweredAsBegunAndKeepsTheResult) {
    Rig rig;
    rig.handOverWhole();
    const auto result = rig.receive();
    ASSERT_EQ(result.kind(), Message::Case::desktopResult);
    EXPECT_TRUE(rig.withdraw());
    const auto folder = rig.root / rig.operation.requestID();
    EXPECT_TRUE(std::filesystem::exists(folder / "result.sealed"));
    rig.sendAcknowledgement(result.record<PrivateBetaEncryptedResult>().ciphertextSHA256());
    ASSERT_EQ(rig.receive().kind(), Message::Case::completion);
    // Acknowledged and deleted, its result still left this computer.
    ASSERT_TRUE(testing::awaitRemoved(folder));
    EXPECT_TRUE(rig.withdraw());
    EXPECT_TRUE(rig.service.asked().empty());
}

TEST(PhoneLinkSession, AResultWhoseTombstoneCannotBeMarkedIsNotHandedOutAndTheLinkServesOn) {
    Rig rig;
    rig.handOverWhole();
    ASSERT_EQ(rig.receive().kind(), Message::Case::desktopResult);
    // An unreadable tombstone cannot be marked: the result is not handed out again.
    testing::writeStoreFile(rig.root / "finished" / rig.operation.requestID(), "damaged");
    const std::vector<std::function<void()>> asks = {[&] { rig.sendManifest(); },
                                                     [&] { rig.sendResultRequest(); }};
    for (const auto& ask : asks) {
        ask();
        EXPECT_EQ(failureCode(rig.receive()), Code::storageFailed);
    }
    // The same link then completes another operation.
    const auto& other = rig.other;
    // Another operation then runs to completion on the same link, which shows the refusal did not
    // end it.
    rig.phone->send(Message(Message::Case::mobileManifest, other.manifest()));
    ASSERT_EQ(rig.phone->receive(other.manifest()).kind(), Message::Case::desktopMissingChunks);
    rig.phone->send(Message(Message::Case::mobileChunk, other.chunk(0)));
    rig.phone->send(Message(Message::Case::mobileChunk, other.chunk(1)));
    const auto result = rig.phone->receive(other.manifest());
    ASSERT_EQ(result.kind(), Message::Case::desktopResult);
    rig.phone->send(Message(
        Message::Case::mobileImportAcknowledgement,
        other.acknowledgement(result.record<PrivateBetaEncryptedResult>().ciphertextSHA256(),
                              testing::storeNow())));
    EXPECT_EQ(rig.phone->receive(other.manifest()).kind(), Message::Case::completion);
}

TEST(PhoneLinkSession, AnExpiredMessageOrARecordBeforeItsManifestIsRefusedAndTheLinkServesOn) {
    // This operation was issued two hours ago and expired a minute ago.
    const auto now = testing::storeNow();
    const StoreOperation past({std::string(32, '5'), now - std::chrono::hours(2),
                               now - std::chrono::minutes(1), 2, 160, false},
                              now - std::chrono::hours(2));
    struct Case {
        const char* what;
        std::function<Message(const Rig&)> message;
        std::string requestID;
        Code code;
        std::string logged;  // the warning that tells what the phone sent
    };
    // Each case's message gets one refusal, naming the given request identifier, and one logged
    // warning.
    const std::string unheld =
        " message naming an operation whose manifest this link does not hold";
    const std::string ours(32, '4');
    const std::vector<Case> cases = {
        {"an expired manifest",
         [&](const Rig&) { return Message(Message::Case::mobileManifest, past.manifest()); },
         past.requestID(), Code::expired,
         "link: the phone sent a mobile_manifest message after its own expiry"},
        {"an expired result request",
         [&](const Rig& rig) {
             return Message(
                 Message::Case::mobileResultRequest,
                 PrivateBetaOperationResultRequest(
                     ours, rig.operation.manifest().manifestSHA256(), now - std::chrono::minutes(2),
                     now - std::chrono::minutes(1), now - std::chrono::minutes(2)));
         },
         ours, Code::expired,
         "link: the phone sent a mobile_result_request message after its own expiry"},
        {"an expired acknowledgement",
         [&](const Rig& rig) {
             return Message(
                 Message::Case::mobileImportAcknowledgement,
                 rig.operation.acknowledgement(std::string(64, 'a'), now - std::chrono::hours(2)));
         },
         ours, Code::expired,
         "link: the phone sent a mobile_import_ack message after its own expiry"},
        {"a recording record before its manifest",
         [](const Rig& rig) {
             return Message(Message::Case::mobileRecordingRecord, rig.operation.recordingRecord());
         },
         ours, Code::invalidMessage, "link: the phone sent a mobile_recording_record" + unheld},
        {"the computer's own missing-chunks list, naming an operation not handed over",
         [&](const Rig& rig) {
             return Message(
                 Message::Case::desktopMissingChunks,
                 PrivateBetaOperationMissingChunks(rig.operation.manifest(), {0}, now, now, true));
         },
         ours, Code::invalidMessage, "link: the phone sent a desktop_missing_chunks" + unheld},
    };
    for (const auto& want : cases) {
        SCOPED_TRACE(want.what);
        testing::CapturedLog log;
        // A copy, so the whole operation that follows each refusal needs its recording record
        // before the result.
        Rig rig(true);
        rig.phone->send(want.message(rig));
        const auto refused = rig.receive();
        EXPECT_EQ(failureCode(refused), want.code);
        EXPECT_EQ(refused.record<PrivateBetaOperationFailure>().requestID(), want.requestID);
        EXPECT_EQ(log.count(want.logged), 1u) << ::testing::PrintToString(log.lines());
        // The same link then takes a whole operation.
        rig.sendManifest();
        ASSERT_EQ(rig.receive().kind(), Message::Case::desktopMissingChunks);
        rig.sendChunk(0);
        rig.sendChunk(1);
        rig.phone->send(
            Message(Message::Case::mobileRecordingRecord, rig.operation.recordingRecord()));
        EXPECT_EQ(rig.receive().kind(), Message::Case::desktopResult);
    }
}

// Each case hands pieces over, then uses the refresh barrier to know they were handled. Only then
// is a chunk file's permissions changed, so the next message the store must judge fails as
// invalidMessage. The link serves on, and no job runs.
TEST(PhoneLinkSession, AMessageWhoseOperationTheStoreCannotTellIsRefusedAndTheLinkServesOn) {
    // The store is asked what the operation lacks once the message is admitted; here that fails
    // as it does when another link or the expiry removed the folder meanwhile, through the chunk
    // stored first, which is no longer the owner's alone.
    struct Case {
        const char* what;
        bool copy;
        std::function<void(Rig&)> before;  // what is handed over before the message
        std::function<void(Rig&)> message;
    };
    // Sends the manifest, reads its missing list, then sends the first count chunks.
    const auto manifestAndChunks = [](std::int64_t count) {
        return [count](Rig& rig) {
            rig.sendManifest();
            rig.receive();
            for (std::int64_t sequence = 0; sequence < count; ++sequence) rig.sendChunk(sequence);
        };
    };
    const std::vector<Case> cases = {
        {"a manifest", false, [](Rig& rig) { rig.storeHandedOver(false); },
         [](Rig& rig) { rig.sendManifest(); }},
        {"the last chunk", false, manifestAndChunks(1), [](Rig& rig) { rig.sendChunk(1); }},
        {"the recording record", true, manifestAndChunks(2),
         [](Rig& rig) {
             rig.phone->send(
                 Message(Message::Case::mobileRecordingRecord, rig.operation.recordingRecord()));
         }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        Rig rig(each.copy);
        each.before(rig);
        rig.sendRefresh();
        ASSERT_EQ(rig.receive().kind(), Message::Case::desktopRefresh);
        std::filesystem::permissions(rig.root / rig.operation.requestID() /
                                         PrivateBetaPersistentOperationStore::chunkFileName(0),
                                     std::filesystem::perms::group_read,
                                     std::filesystem::perm_options::add);
        each.message(rig);
        const auto refused = rig.receive();
        EXPECT_EQ(failureCode(refused), Code::invalidMessage);
        EXPECT_EQ(refused.record<PrivateBetaOperationFailure>().requestID(),
                  rig.operation.requestID());
        rig.sendRefresh();
        EXPECT_EQ(rig.receive().kind(), Message::Case::desktopRefresh);
        EXPECT_EQ(rig.service.jobs, 0);
    }
}

// The missing list marks the recording record as missing. Both chunks alone start nothing; the
// recording record does.
TEST(PhoneLinkSession, ACopyRunsOnlyOnceItsRecordingRecordIsHere) {
    Rig rig(true);
    rig.sendManifest();
    const auto missing = rig.receive();
    ASSERT_EQ(missing.kind(), Message::Case::desktopMissingChunks);
    EXPECT_EQ(missing.record<PrivateBetaOperationMissingChunks>().recordingRecordMissing(),
              std::optional<bool>(true));
    rig.sendChunk(0);
    rig.sendChunk(1);
    rig.phone->send(Message(Message::Case::mobileRecordingRecord, rig.operation.recordingRecord()));
    EXPECT_EQ(rig.receive().kind(), Message::Case::desktopResult);
    EXPECT_EQ(rig.service.jobs, 1);
}

// Trace: the phone is owed {0, 1}. Chunk 1 leaves {0}. The duplicate chunk 1 leaves {0}, so the
// store is not asked. Chunk 0 empties the set, the store is asked, and it finds the operation
// whole: exactly one job, one result.
TEST(PhoneLinkSession, TheJobStartsWhenTheLastChunkThePhoneWasToldOfArrives) {
    Rig rig;
    rig.sendManifest();
    ASSERT_EQ(rig.receive().kind(), Message::Case::desktopMissingChunks);
    // Another program's store places chunk 0 meanwhile; the phone still sends what it was told.
    PrivateBetaPersistentOperationStore other(rig.root);
    other.admitChunk(rig.operation.chunk(0), rig.operation.manifest());
    rig.sendChunk(1);
    rig.sendChunk(1);
    rig.sendChunk(0);
    EXPECT_EQ(rig.receive().kind(), Message::Case::desktopResult);
    EXPECT_EQ(rig.service.jobs, 1);
}

// The missing list was made when the manifest was handled, so it still names {0, 1}. The chunks
// sent before it was read still make the operation whole.
TEST(PhoneLinkSession, ChunksSentBeforeAnyMissingListStillStartTheJob) {
    Rig rig;
    // The phone hands everything over at once, before it reads the missing list.
    rig.sendManifest();
    rig.sendChunk(0);
    rig.sendChunk(1);
    ASSERT_EQ(rig.receive().kind(), Message::Case::desktopMissingChunks);
    EXPECT_EQ(rig.receive().kind(), Message::Case::desktopResult);
    EXPECT_EQ(rig.service.jobs, 1);
}

TEST(PhoneLinkSession, ARefreshIsAnsweredWithABareRefresh) {
    Rig rig;
    // The extra member must not come back in the answer.
    rig.sendRefresh(Json{{"phoneNote", "anything"}});
    const auto answer = rig.receive();
    ASSERT_EQ(answer.kind(), Message::Case::desktopRefresh);
    // Only the two members every refresh holds: nothing of the phone's is sent back.
    const Json payload = answer.payloadJSON();
    EXPECT_EQ(payload.size(), 2u);
    EXPECT_EQ(payload["version"], "kavri.private-beta-pairing-refresh.v1");
    EXPECT_EQ(payload["frameType"], "refresh_response");
}

TEST(PhoneLinkSession, APairingRemovalIsAnsweredAsItsOutcomeSays) {
    // The session's identifier is 32 'a's. The refusals name it as their request identifier, since
    // the computer holds no request by it.
    const PrivateBetaPairingRemoval removal(std::string(32, 'a'), std::string(64, 'b'),
                                            std::string(64, 'c'));
    struct Case {
        PhonePairingRemoval outcome;
        std::optional<Code> refusal;  // none: "desktop_removed", and the link ends
    };
    const std::vector<Case> cases = {
        {PhonePairingRemoval::removed, std::nullopt},
        {PhonePairingRemoval::otherPairing, Code::notPaired},
        {PhonePairingRemoval::notForgotten, Code::storageFailed},
    };
    for (const auto& want : cases) {
        SCOPED_TRACE(static_cast<int>(want.outcome));
        Rig rig;
        rig.removalOutcome = want.outcome;
        rig.phone->send(Message(Message::Case::mobileRemove, removal));
        const auto answer = rig.receive();
        // A removal of the current pairing is echoed as removal_response and ends the link, so the
        // next read throws.
        if (!want.refusal) {
            ASSERT_EQ(answer.kind(), Message::Case::desktopRemoved);
            EXPECT_EQ(answer.record<PrivateBetaPairingRemoval>(), removal);
            EXPECT_EQ(answer.payloadJSON()["frameType"], "removal_response");
            EXPECT_THROW(rig.receive(), std::runtime_error);  // the link ended
            continue;
        }
        EXPECT_EQ(failureCode(answer), *want.refusal);
        EXPECT_EQ(answer.record<PrivateBetaOperationFailure>().requestID(), removal.sessionID());
        rig.sendRefresh();
        EXPECT_EQ(rig.receive().kind(), Message::Case::desktopRefresh);
    }
}

TEST(PhoneLinkSession, ALinkWhosePhoneIsNoLongerPairedEndsAtItsNextMessage) {
    Rig rig;
    // The next message ends the link unanswered, and its manifest is never stored.
    rig.stillPaired = false;
    rig.sendManifest();
    EXPECT_THROW(rig.receive(), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(rig.root / rig.operation.requestID()));
}

TEST(PhoneLinkSession, ACopysSealedNameGoesToTheServiceThatOpensIt) {
    using Crypto = PrivateBetaOperationCrypto;
    // The nonce bytes are only passed through and compared.
    const auto nonceBytes = Crypto::copyNameNonce(testing::StoreBytes(8, 0x42));
    const testing::StoreBytes nonce(nonceBytes.begin(), nonceBytes.end());
    const testing::StoreBytes sealedName(40, 0x5e);
    const std::string recordingID(32, '2');  // the operations' recording
    struct Case {
        bool copy;  // the operation is a copy (else a transcription)
        std::string requestID;
        std::string recordingID;
        bool named;
        bool handedOn;
    };
    const std::string ours(32, '4');
    // Only a copy on this link, naming its own operation and recording, with a nonce and a sealed
    // name, is handed on.
    const std::vector<Case> cases = {
        {true, ours, recordingID, true, true},
        {true, ours, recordingID, false, false},                 // only a sequence and a count
        {true, ours, std::string(32, '3'), true, false},         // another recording
        {true, std::string(32, '5'), recordingID, true, false},  // no operation on this link
        {false, ours, recordingID, true, false},                 // not a copy
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(index);
        const auto& want = cases[index];
        Rig rig(want.copy);
        rig.sendManifest();
        rig.receive();
        rig.phone->send(
            Message(Message::Case::mobileCopyStatus,
                    PrivateBetaCopyStatus(want.requestID, want.recordingID, 7, 2,
                                          want.named ? std::optional(nonce) : std::nullopt,
                                          want.named ? std::optional(sealedName) : std::nullopt)));
        rig.sendRefresh();
        ASSERT_EQ(rig.receive().kind(), Message::Case::desktopRefresh);
        const auto names = rig.names.names();
        if (!want.handedOn) {
            EXPECT_TRUE(names.empty());
            continue;
        }
        ASSERT_EQ(names.size(), 1u);
        // The name carries the operation's request and manifest digest, the status's sequence (7),
        // the nonce and the sealed name; the queue count (2) is not part of it.
        EXPECT_EQ(names[0], (PrivateBetaSealedCopyName{rig.operation.requestID(),
                                                       rig.operation.manifest().manifestSHA256(), 7,
                                                       nonce, sealedName}));
    }
}

// Many reports of a job, each with its step's lines, as a long transcription sends them: far more
// than a socket and the outbox's bound hold. Answers the step of the last.
std::int64_t reportMany(Rig& rig, const std::string& requestID) {
    // One step per unit up to EngineProgress's largest total; each step sends its 200-byte lines,
    // then its report, through the held job's progress on the calling thread.
    constexpr std::int64_t steps = EngineProgress::maximumTotal;
    const std::vector<std::uint8_t> tail(8, 7);
    const auto nonce = PrivateBetaOperationCrypto::provisionalLinesNonce(tail);
    const std::vector<std::uint8_t> ciphertext(200, 9);
    using Update = PrivateBetaInferenceUpdate;
    for (std::int64_t step = 1; step <= steps; ++step) {
        const Update lines{PrivateBetaSealedLines(step, nonce, ciphertext)};
        rig.service.report(requestID, lines);
        const Update units{EngineProgress::make(step, steps, {}).value()};
        rig.service.report(requestID, units);
    }
    return steps;
}

// A 64 KiB bound on what waits for the phone, with a five-minute stall limit that no test here
// reaches.
const PhoneLinkOutbox::Limits smallOutbox{64 * 1024, std::chrono::minutes(5)};

TEST(PhoneLinkSession, AJobsProgressToAPhoneThatReadsNothingHoldsUpNoOtherAnswerOfItsService) {
    // Two links each hold a job. The first link's phone reads nothing while its job reports every
    // step. The service's thread must finish that within two minutes and then end the other link's
    // job, which proves the silent phone blocks neither.
    Rig rig(false, std::chrono::seconds(20), smallOutbox);
    rig.service.holds = true;
    rig.handOverWhole();
    rig.sendRefresh();  // answered once the job is held
    ASSERT_EQ(rig.receive().kind(), Message::Case::desktopRefresh);
    TestPhone& later = rig.laterLink();
    rig.handOverOther(later);
    later.send(refreshRequest());
    ASSERT_EQ(later.receive(rig.other.manifest()).kind(), Message::Case::desktopRefresh);
    ASSERT_EQ(rig.service.jobs, 2);

    // The first link's phone reads nothing while its job reports on and on; the service's
    // thread then ends the other link's job.
    auto service = std::async(std::launch::async, [&] {
        const auto last = reportMany(rig, rig.operation.requestID());
        rig.service.release(rig.other.requestID());
        return last;
    });
    ASSERT_EQ(service.wait_for(std::chrono::minutes(2)), std::future_status::ready)
        << "the service's thread waits on a phone that reads nothing";
    const auto last = service.get();
    EXPECT_EQ(later.receive(rig.other.manifest()).kind(), Message::Case::desktopResult);

    // Reading again, the phone hears fewer reports than were sent, each whole, the latest last.
    rig.sendRefresh();
    std::int64_t heard = 0;
    std::int64_t completed = 0;
    for (auto message = rig.receive(); message.kind() != Message::Case::desktopRefresh;
         message = rig.receive()) {
        ASSERT_EQ(message.kind(), Message::Case::desktopProgress);
        const auto& progress = message.record<PrivateBetaOperationProgress>();
        ASSERT_TRUE(progress.progress().has_value());
        EXPECT_GE(progress.progress()->completed(), completed);
        completed = progress.progress()->completed();
        ++heard;
    }
    // Each step made two updates, so fewer than twice the steps arrived. Completed counts never
    // fall, and the last equals the final step, so the outbox dropped reports but kept the latest.
    EXPECT_LT(heard, 2 * last);
    EXPECT_EQ(completed, last);
}

TEST(PhoneLinkSession, APhoneThatReadsNothingForTheStallLimitLosesItsLinkAndNothingElse) {
    testing::CapturedLog log;
    // A 300 ms stall limit, so a phone that reads nothing loses its link quickly.
    Rig rig(false, std::chrono::seconds(20), {64 * 1024, std::chrono::milliseconds(300)});
    rig.service.holds = true;
    rig.handOverWhole();
    rig.sendRefresh();  // answered once the job is held
    ASSERT_EQ(rig.receive().kind(), Message::Case::desktopRefresh);
    reportMany(rig, rig.operation.requestID());
    const std::string stalled = "link: the phone read nothing for 300 ms";
    // Polls the captured log every 10 ms for up to a minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (log.count(stalled) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log.count(stalled), 1u);
    // What the socket held, then the link's end.
    EXPECT_THROW(
        for (;;) {
            if (rig.receive().kind() != Message::Case::desktopProgress) break;
        },
        std::runtime_error);

    // The job's end on the ended link loses nothing: the next link is sent its result.
    rig.service.release(rig.operation.requestID());
    EXPECT_TRUE(rig.stored());
    TestPhone& later = rig.laterLink();
    later.send(Message(Message::Case::mobileManifest, rig.operation.manifest()));
    EXPECT_EQ(later.receive(rig.operation.manifest()).kind(), Message::Case::desktopResult);
    EXPECT_EQ(log.count(stalled), 1u);
}

}  // namespace
}  // namespace kavri::phonelinksessiontest
