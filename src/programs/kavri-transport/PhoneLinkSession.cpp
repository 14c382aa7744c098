/*
 * Runs one phone link. The reading thread splits the stream into frames and hands each message to
 * a handler chosen by its kind. The handlers admit manifests, chunks and recording records into
 * the store, ask the phone for missing chunks, start jobs on the processing services and pass on
 * pauses, withdrawals, removals and copy names. Results and fetch chunks are written by work
 * handed to deliveries_ through post, so the reader never waits for the phone to read. running_,
 * standings_, delivering_ and ended_ are shared with service and delivery threads under lock_,
 * while manifests_ and owed_ are used on the reading thread.
 */
#include "programs/kavri-transport/PhoneLinkSession.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "backend/jobs/PrivateBetaInferenceDescriptors.hpp"
#include "backend/jobs/PrivateBetaInferenceFailure.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationStage.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/protocol/PrivateBetaOperationCompletion.hpp"
#include "backend/protocol/PrivateBetaOperationFailure.hpp"
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"
#include "backend/protocol/PrivateBetaOperationImportAcknowledgement.hpp"
#include "backend/protocol/PrivateBetaOperationJobRequest.hpp"
#include "backend/protocol/PrivateBetaOperationMissingChunks.hpp"
#include "backend/protocol/PrivateBetaOperationResultRequest.hpp"
#include "backend/protocol/PrivateBetaOperationWireCodec.hpp"
#include "logging/KavriLog.hpp"
#include "platform/system/CountingSignal.hpp"
#include "programs/kavri-transport/FetchedChunkDelivery.hpp"
#include "programs/kavri-transport/PhoneMessageReader.hpp"

namespace kavri {

namespace {

using Message = PrivateBetaOperationWireMessage;
using Code = PrivateBetaOperationFailureCode;

// How long the refusal of a message that names no request this computer holds may be read.
constexpr auto refusalLifetime = std::chrono::minutes(5);
// How long what is queued for the phone may still go out once its link ends (the answer to a
// removal, say).
constexpr auto finalGrace = std::chrono::seconds(2);

// The link ended while a delivery was being written.
struct LinkEnded {};

// A refusal of the phone's message that the phone hears about with its code.
struct Refusal {
    Code code;
};

// The phone code of a job's error: the service's own, else "processing_failed".
Code failureCodeOf(const std::exception_ptr& error) {
    // Rethrowing the stored exception is how its type is found: a PrivateBetaInferenceFailure
    // gives its own code, and any other exception, standard or not, becomes processingFailed.
    try {
        std::rethrow_exception(error);
    } catch (const PrivateBetaInferenceFailure& failure) {
        return failure.code();
    } catch (...) {
        return Code::processingFailed;
    }
}

}  // namespace

// jobServices_ and outbox_ are built from the moved-into services_, never from the moved-from
// argument. Opening the outbox here already starts its writer thread over the stream.
PhoneLinkSession::PhoneLinkSession(PhoneLinkServices services, CompanionByteStream& stream)
    : services_(std::move(services)),
      stream_(stream),
      jobServices_(services_.handedOver, services_.store, services_.clock, services_.processing),
      outbox_(PhoneLinkOutbox::open(stream, services_.outgoing)) {}

// The order after the loop matters. ended_ is set first, so any later post runs its work at once.
// Then the repeater stops, and the outbox is finished so queued deliveries find it ended and
// return without waiting on the phone. Deliveries are drained next, and the observer hears
// linkEnded last.
void PhoneLinkSession::run() noexcept {
    CountingSignal ended;
    // Every pausedInterval the repeater sends again the progress of jobs the phone paused, until
    // the link's end releases the signal.
    std::thread repeater([this, &ended] {
        while (!ended.tryAcquireFor(services_.pausedInterval)) repeatPausedProgress();
    });
    PrivateBetaOperationFrameAccumulator accumulator;
    PhoneMessageReader reader;
    std::vector<std::uint8_t> buffer(64 * 1024);
    // The pointer points into manifests_. It is used only during reader.take on this thread, and
    // only this thread changes manifests_, so it stays valid for that call. Null means this link
    // holds no manifest under that id.
    const auto manifestFor = [this](const std::string& requestID) {
        const auto found = manifests_.find(requestID);
        return found == manifests_.end() ? nullptr : &found->second;
    };
    try {
        while (!leaving_) {
            const std::size_t count = stream_.readSome(buffer);
            // Zero bytes read means the phone closed the stream.
            if (count == 0) break;
            for (const auto frame : accumulator.append(std::span(buffer).first(count))) {
                // A removal or unpairing sets leaving_ in the middle of a read, and the remaining
                // frames of that read are then dropped unhandled.
                if (leaving_) break;
                if (auto read = reader.take(frame, services_.clock->now(), manifestFor)) {
                    handle(*read);
                }
            }
        }
    } catch (const std::exception& error) {
        // Any exception from reading, framing or a handler ends the link, like the end of the
        // stream does.
        KavriLog::warning("link", "the phone's connection ended on a message it could not take",
                          error);
    }
    {
        // ended_ is set under the same lock that post checks, so no delivery can be queued after
        // drainDeliveries adds its marker.
        MutexLock hold(lock_);
        ended_ = true;
    }
    ended.release();
    repeater.join();
    outbox_->finish(finalGrace);
    drainDeliveries();
    if (services_.observer) services_.observer->linkEnded();
}

// While the link lives, the work is queued with no delay and runs on the delivery thread. After
// the end it runs on the caller's own thread, because nothing drains the queue any more. The check
// and the queueing happen under one lock so they cannot race run's end.
void PhoneLinkSession::post(std::function<void()> delivery) {
    {
        MutexLock hold(lock_);
        if (!ended_) {
            deliveries_.after(std::chrono::steady_clock::duration::zero(), std::move(delivery));
            return;
        }
    }
    delivery();
}

// Queues a marker behind every delivery queued so far and waits without a time limit until it
// runs. This relies on deliveries_ running zero-delay work in the order it was queued.
void PhoneLinkSession::drainDeliveries() {
    CountingSignal drained;
    deliveries_.after(std::chrono::steady_clock::duration::zero(),
                      [&drained] { drained.release(); });
    drained.tryAcquireUntil(std::chrono::steady_clock::time_point::max());
}

// The repeats are collected under the lock and sent after it is released, so encoding and queueing
// never happen while the lock is held.
void PhoneLinkSession::repeatPausedProgress() {
    std::vector<PrivateBetaOperationProgress> paused;
    {
        MutexLock hold(lock_);
        for (const auto& [requestID, standing] : standings_) {
            if (auto repeat = standing.pausedRepeat()) paused.push_back(std::move(*repeat));
        }
    }
    for (auto& progress : paused)
        send(Message(Message::Case::desktopProgress, std::move(progress)));
}

void PhoneLinkSession::handle(const PhoneMessageReader::Read& read) {
    // Pairing is checked before every message, so a phone unpaired during a link gets no further
    // message handled.
    if (services_.stillPaired && !services_.stillPaired()) {
        KavriLog::info("link", "the phone is no longer paired; its link ends");
        leaving_ = true;
        return;
    }
    // The observer hears of each message, refused ones included, before it is handled.
    if (services_.observer) services_.observer->phoneContact();
    if (const auto* refusal = std::get_if<PhoneMessageReader::Refusal>(&read)) {
        return refuse(*refusal);
    }
    const auto& message = std::get<Message>(read);
    switch (message.kind()) {
        case Message::Case::mobileManifest:
            return receiveManifest(message.record<PrivateBetaAnalysisManifest>());
        case Message::Case::mobileChunk:
            return receiveChunk(message.record<PrivateBetaAnalysisChunk>());
        case Message::Case::mobileRecordingRecord:
            return receiveRecordingRecord(message.record<PrivateBetaEncryptedRecordingRecord>());
        case Message::Case::mobileResultRequest:
            return receiveResultRequest(message.record<PrivateBetaOperationResultRequest>());
        case Message::Case::mobileImportAcknowledgement:
            return receiveAcknowledgement(
                message.record<PrivateBetaOperationImportAcknowledgement>());
        // Pause and resume share one handler, and the kind tells which one applies.
        case Message::Case::mobilePause:
        case Message::Case::mobileResume:
            return receiveJobRequest(message.kind(),
                                     message.record<PrivateBetaOperationJobRequest>().requestID());
        case Message::Case::mobileWithdraw:
            return receiveWithdrawal(message.record<PrivateBetaOperationJobRequest>().requestID());
        case Message::Case::mobileRefresh:
            return receiveRefresh();
        case Message::Case::mobileRemove:
            return receiveRemoval(message.record<PrivateBetaPairingRemoval>());
        case Message::Case::mobileCopyStatus:
            return receiveCopyStatus(message.record<PrivateBetaCopyStatus>());
        // A message of any other kind is logged and gets no answer.
        default:
            KavriLog::info("link", "a message of type " + std::string(message.messageType()) +
                                       " is not taken from the phone");
    }
}

// The reader's refusal carries the message type and the request named, and the phone hears the
// code under that request id.
void PhoneLinkSession::refuse(const PhoneMessageReader::Refusal& refusal) {
    KavriLog::warning("link",
                      "the phone sent a " + refusal.messageType + " message " +
                          (refusal.code == Code::expired
                               ? "after its own expiry"
                               : "naming an operation whose manifest this link does not hold"));
    sendRefusal(refusal.requestID, refusal.code);
}

// There are two layers of catch. A store PrivateBetaOperationError becomes a Refusal that the
// outer catch turns into conflictingDuplicate. Any other failure, including the trust check,
// becomes unauthorized. Only an admitted manifest is held on this link and advanced.
void PhoneLinkSession::receiveManifest(const PrivateBetaAnalysisManifest& manifest) {
    const auto& request = manifest.request();
    const auto now = services_.clock->now();
    try {
        const auto trust = services_.trustFor(request);
        try {
            services_.store->admitManifest(manifest);
        } catch (const PrivateBetaOperationError&) {
            // Sealed once already (its tombstone), or another manifest under its name.
            throw Refusal{Code::conflictingDuplicate};
        }
        services_.store->admitOperationalTrust(trust, manifest, now);
        // The admitted callback is told the request's expiry.
        if (services_.admitted) services_.admitted(request.expiresAt());
    } catch (const Refusal& refusal) {
        return sendFailure(request, refusal.code);
    } catch (const std::exception& error) {
        KavriLog::warning("link", "the phone's operation was not admitted", error);
        return sendFailure(request, Code::unauthorized);
    }
    // A manifest already held under the same id is replaced.
    manifests_.insert_or_assign(request.requestID(), manifest);
    advance(manifest);
}

// owed_ holds the sequences asked for in the last missing-chunks message. For example, if 3 and 7
// are owed, chunk 3 leaves {7} and the method returns. Chunk 7 empties the set and drops it, and
// then the store is asked whether anything is still lacking. With no owed entry, the store is
// asked after every chunk.
void PhoneLinkSession::receiveChunk(const PrivateBetaAnalysisChunk& chunk) {
    const auto found = manifests_.find(chunk.requestID());
    if (found == manifests_.end()) {
        KavriLog::warning("link", "a chunk arrived before its operation's manifest");
        // Without a manifest there is no request to fail, so only a refusal, readable for a short
        // time, is sent.
        return sendRefusal(chunk.requestID(), Code::invalidMessage);
    }
    const auto& manifest = found->second;
    try {
        services_.store->admitChunk(chunk, manifest);
    } catch (const std::exception& error) {
        KavriLog::warning("link", "a chunk of the phone's operation was refused", error);
        return sendFailure(manifest.request(), Code::invalidMessage);
    }
    const auto owed = owed_.find(chunk.requestID());
    if (owed != owed_.end()) {
        owed->second.erase(chunk.sequence());
        if (!owed->second.empty()) return;
        owed_.erase(owed);
    }
    advanceWhenWhole(manifest);
}

void PhoneLinkSession::receiveRecordingRecord(const PrivateBetaEncryptedRecordingRecord& record) {
    // The reader found the manifest; it is still held, as only this thread drops manifests.
    const auto& manifest = manifests_.at(record.requestID());
    try {
        services_.store->admitRecordingRecord(record, manifest);
    } catch (const std::exception& error) {
        KavriLog::warning("link", "the recording record of the phone's operation was refused",
                          error);
        return sendFailure(manifest.request(), Code::invalidMessage);
    }
    // The record may be the last missing piece, so wholeness is checked after it too.
    advanceWhenWhole(manifest);
}

// Reports the missing chunk sequences and whether the recording record is missing. When the store
// cannot tell, the phone is refused and nullopt makes every caller stop there.
std::optional<PhoneLinkSession::Lacking> PhoneLinkSession::lacking(
    const PrivateBetaAnalysisManifest& manifest) {
    try {
        return Lacking{services_.store->missingSequences(manifest),
                       services_.store->recordingRecordMissing(manifest)};
    } catch (const std::exception& error) {
        KavriLog::warning("link", "the store cannot tell what the phone's operation still lacks",
                          error);
        sendRefusal(manifest.request().requestID(), Code::invalidMessage);
        return std::nullopt;
    }
}

void PhoneLinkSession::advanceWhenWhole(const PrivateBetaAnalysisManifest& manifest) {
    if (const auto lacks = lacking(manifest); lacks && lacks->nothing()) advance(manifest);
}

// The store looks the operation up by id and manifest hash. The manifest is then held on this link
// again, and advance either delivers a stored result, asks for chunks or starts the job.
void PhoneLinkSession::receiveResultRequest(const PrivateBetaOperationResultRequest& request) {
    const auto now = services_.clock->now();
    try {
        const auto admitted =
            services_.store->admittedOperation(request.requestID(), request.manifestSHA256(), now);
        manifests_.insert_or_assign(request.requestID(), admitted.manifest);
        advance(admitted.manifest);
    } catch (const std::exception& error) {
        KavriLog::warning("link", "the phone asked for a result the store does not hold", error);
        // The refusal stays readable no longer than the request itself.
        sendRefusal(request.requestID(), Code::invalidMessage, request.expiresAt());
    }
}

// The steps run in this order: look the operation up, check the signature, keep the
// acknowledgement, drop the manifest, send the completion, and delete the operation's files last.
// A failed deletion is only logged, because the completion has already gone out.
void PhoneLinkSession::receiveAcknowledgement(
    const PrivateBetaOperationImportAcknowledgement& acknowledgement) {
    const auto now = services_.clock->now();
    PrivateBetaAnalysisManifest const* manifest = nullptr;
    std::optional<PrivateBetaPersistentOperationStore::AdmittedOperation> admitted;
    try {
        admitted = services_.store->admittedOperation(acknowledgement.requestID(),
                                                      acknowledgement.manifestSHA256(), now);
        manifest = &admitted->manifest;
    } catch (const std::exception& error) {
        return answerUnheldAcknowledgement(acknowledgement, now, error);
    }
    const auto& request = manifest->request();
    if (!services_.acknowledgementSigned(acknowledgement)) {
        return sendFailure(request, Code::unauthorized);
    }
    auto admission = PrivateBetaOperationAdmission::exactDuplicate;
    try {
        admission = services_.store->admitImportAcknowledgement(acknowledgement, *manifest);
    } catch (const PrivateBetaOperationError&) {
        return sendFailure(request, Code::resultRejected);
    }
    // Only a newly stored acknowledgement is reported, so a repeated one does not report the same
    // result twice.
    if (admission == PrivateBetaOperationAdmission::stored && services_.observer) {
        services_.observer->resultAcknowledged(request);
    }
    manifests_.erase(acknowledgement.requestID());
    // The phone is done once the acknowledgement is kept; deleting the operation's files takes
    // longer than anything else here, so the phone hears of the completion first.
    send(Message(Message::Case::completion, PrivateBetaOperationCompletion(acknowledgement, now)));
    try {
        services_.store->removeAfterImportAcknowledgement(acknowledgement, *manifest);
    } catch (const std::exception& error) {
        KavriLog::warning("link",
                          "an acknowledged operation could not be deleted; it goes when it expires",
                          error);
    }
}

// The signature is checked first, so an unsigned acknowledgement is answered with unauthorized
// whatever the store holds. A tombstone that matches both the manifest hash and the result hash
// means the completion was already given, and it is sent again. Anything else is refused as
// invalidMessage.
void PhoneLinkSession::answerUnheldAcknowledgement(
    const PrivateBetaOperationImportAcknowledgement& acknowledgement,
    std::chrono::system_clock::time_point now, const std::exception& whyUnheld) {
    const auto& requestID = acknowledgement.requestID();
    if (!services_.acknowledgementSigned(acknowledgement)) {
        return sendRefusal(requestID, Code::unauthorized, acknowledgement.expiresAt());
    }
    // Sent again after its completion: the operation is gone, its tombstone names the result.
    if (services_.store->closedAfterSealing(requestID, acknowledgement.manifestSHA256(),
                                            acknowledgement.resultCiphertextSHA256())) {
        try {
            return send(Message(Message::Case::completion,
                                PrivateBetaOperationCompletion(acknowledgement, now)));
        } catch (const PrivateBetaOperationWireError& error) {
            KavriLog::warning("link", "a closed operation's completion could not be sent again",
                              error);
            return;
        }
    }
    KavriLog::warning("link", "an acknowledgement named an operation the store does not hold",
                      whyUnheld);
    sendRefusal(requestID, Code::invalidMessage, acknowledgement.expiresAt());
}

// The pause is recorded in a standing only for a job this link runs, which is what makes the
// repeater send its progress again. The request then goes to whichever service holds the job, even
// one started elsewhere. When no service holds it, the observer is not told.
void PhoneLinkSession::receiveJobRequest(Message::Case kind, const std::string& requestID) {
    const bool pause = kind == Message::Case::mobilePause;
    {
        MutexLock hold(lock_);
        if (running_.contains(requestID))
            standings_.try_emplace(requestID, requestID).first->second.pausedByPhone(pause);
    }
    PrivateBetaOperationProcessing* service = jobServices_.serviceOf(requestID);
    if (service == nullptr) {
        KavriLog::info("link", "the phone paused or resumed a job that no service holds");
        return;
    }
    if (services_.observer) services_.observer->jobPausedByPhone(requestID, pause);
    if (pause) {
        service->pause(requestID);
    } else {
        service->resume(requestID);
    }
}

void PhoneLinkSession::receiveWithdrawal(const std::string& requestID) {
    std::weak_ptr<PhoneLinkSession> session = weak_from_this();
    // The callback holds the session weakly, so a withdrawal that ends after the link is gone is
    // dropped.
    jobServices_.withdraw(requestID, [session, requestID](bool takenBack) {
        if (auto live = session.lock()) live->withdrawn(requestID, takenBack);
    });
}

// The phone gets an answer whether or not the job was taken back, but the observer hears of a
// cancelled end only when it was.
void PhoneLinkSession::withdrawn(const std::string& requestID, bool takenBack) {
    if (takenBack) observeEnd(requestID, Code::cancelled);
    try {
        send(Message(Message::Case::desktopWithdrawn,
                     PrivateBetaOperationWithdrawn(requestID, !takenBack)));
    } catch (const std::exception& error) {
        KavriLog::warning("link", "a withdrawal could not be answered", error);
    }
}

// The answer carries only the payload's version and response frame type.
void PhoneLinkSession::receiveRefresh() {
    Json answer = Json::object();
    answer["version"] = std::string(PrivateBetaPairingRefreshPayload::version);
    answer["frameType"] = std::string(PrivateBetaPairingRefreshPayload::responseFrameType);
    send(Message(Message::Case::desktopRefresh,
                 PrivateBetaPairingRefreshPayload(
                     std::move(answer), PrivateBetaPairingRefreshPayload::responseFrameType)));
}

// With no removePairing service, every removal counts as another pairing's. Once the removal
// succeeds, the answer is queued and leaving_ stops the reader, and run's final grace gives that
// answer its chance to go out.
void PhoneLinkSession::receiveRemoval(const PrivateBetaPairingRemoval& removal) {
    const auto outcome = services_.removePairing ? services_.removePairing(removal)
                                                 : PhonePairingRemoval::otherPairing;
    if (outcome == PhonePairingRemoval::removed) {
        send(Message(Message::Case::desktopRemoved, removal));
        leaving_ = true;
        return;
    }
    Code code = Code::storageFailed;
    if (outcome == PhonePairingRemoval::otherPairing) {
        KavriLog::warning("link",
                          "the phone asked to remove a pairing this computer does not hold");
        code = Code::notPaired;
    }
    // The removal names no request: the refusal names the removal's session.
    sendRefusal(removal.sessionID(), code);
}

// A copy's name reaches the naming service only when this link holds the manifest, the stage is
// copyRecording, the recording ids match, both the nonce and the ciphertext are present and a
// service exists. The phone gets no answer in any of these cases.
void PhoneLinkSession::receiveCopyStatus(const PrivateBetaCopyStatus& status) {
    const auto found = manifests_.find(status.requestID());
    if (found == manifests_.end()) {
        KavriLog::info("link", "a copy's status named an operation not handed over on this link");
        return;
    }
    const auto& manifest = found->second;
    const auto& request = manifest.request();
    if (request.stage() != PrivateBetaOperationStage::copyRecording ||
        request.recordingID() != status.recordingID()) {
        KavriLog::warning("link", "a copy's status does not match its operation");
        return;
    }
    if (!status.nameNonce() || !status.nameCiphertext()) {
        KavriLog::info("link", "a copy's status without its name: its sequence " +
                                   std::to_string(status.sequence()) + " and " +
                                   std::to_string(status.queuedAfter()) +
                                   " queued after it are not shown on this computer");
        return;
    }
    PrivateBetaArrivingCopyNaming* naming = services_.copyNaming ? services_.copyNaming() : nullptr;
    if (naming == nullptr) {
        KavriLog::warning("link", "a copy's name has no service to take it");
        return;
    }
    naming->nameArrivingCopy(
        PrivateBetaSealedCopyName{request.requestID(), manifest.manifestSHA256(), status.sequence(),
                                  *status.nameNonce(), *status.nameCiphertext()});
}

// A stored result is delivered only when beginDelivery claims the request. Otherwise a running job
// or a delivery already under way will answer, and nothing more is sent. A store failure becomes
// storageFailed. Nothing lacking starts the job. Anything lacking records the owed chunks and asks
// the phone for them.
void PhoneLinkSession::advance(const PrivateBetaAnalysisManifest& manifest) {
    const auto& request = manifest.request();
    const auto now = services_.clock->now();
    std::optional<PrivateBetaEncryptedResult> result;
    try {
        result = services_.store->existingEncryptedResult(request.requestID(),
                                                          manifest.manifestSHA256(), now);
    } catch (const std::exception& error) {
        KavriLog::warning("link", "a stored result could not be handed out", error);
        return sendFailure(request, Code::storageFailed);
    }
    if (result) {
        if (!beginDelivery(request.requestID())) return;
        // The manifest and result are copied into the work because it runs later on the delivery
        // thread, maybe after the reader has replaced or dropped its own copy.
        return post([this, manifest, result = std::move(*result)]() mutable {
            deliver(manifest, std::move(result));
            // A job whose link ended before its end ends now, for whoever still waits for it.
            observeEnd(manifest.request().requestID(), std::nullopt);
        });
    }
    auto lacks = lacking(manifest);
    if (!lacks) return;
    if (lacks->nothing()) {
        owed_.erase(request.requestID());
        return startJob(manifest);
    }
    // Only chunk sequences are owed. A missing recording record is found when the store is asked
    // again once the owed set empties.
    owed_.insert_or_assign(request.requestID(),
                           std::set<std::int64_t>(lacks->chunks.begin(), lacks->chunks.end()));
    if (services_.observer) services_.observer->awaitingChunks(request);
    send(Message(Message::Case::desktopMissingChunks,
                 PrivateBetaOperationMissingChunks(manifest, std::move(lacks->chunks), now, now,
                                                   lacks->recordingRecord)));
}

// running_ keeps a second manifest or result request for the same job from starting it again. The
// observer's stop closure cancels through the service that was chosen. The progress and outcome
// callbacks hold the session weakly. The outcome passes through handedOver->ended, which reports
// whether the job was withdrawn before finishJob runs.
void PhoneLinkSession::startJob(const PrivateBetaAnalysisManifest& manifest) {
    const auto& request = manifest.request();
    {
        MutexLock hold(lock_);
        if (!running_.insert(request.requestID()).second) return;
    }
    PrivateBetaOperationProcessing* service = services_.processing(request.stage());
    if (service == nullptr) {
        {
            MutexLock hold(lock_);
            // The mark is undone before the failure is sent, so a later request can try again.
            running_.erase(request.requestID());
        }
        return sendFailure(request, Code::unavailable);
    }
    if (services_.observer) {
        services_.observer->jobStarted(
            request, [service, id = request.requestID()] { service->cancel(id); });
    }
    services_.handedOver->handedOver(request.requestID(), request.stage());
    std::weak_ptr<PhoneLinkSession> session = weak_from_this();
    service->process(
        PrivateBetaInferenceJobDescriptor(request.requestID(), manifest.manifestSHA256()),
        [session, id = request.requestID()](const PrivateBetaInferenceUpdate& update) {
            if (auto live = session.lock()) live->forwardProgress(id, update);
        },
        [session, manifest,
         handedOver = services_.handedOver](PrivateBetaInferenceOutcome outcome) {
            handedOver->ended(manifest.request().requestID(),
                              [session, manifest, outcome = std::move(outcome)](bool withdrawn) {
                                  if (auto live = session.lock())
                                      live->finishJob(manifest, outcome, withdrawn);
                              });
        });
}

// The job's marks are cleared first. A withdrawn job sends nothing here, because withdrawn()
// answers the phone.
void PhoneLinkSession::finishJob(const PrivateBetaAnalysisManifest& manifest,
                                 PrivateBetaInferenceOutcome outcome, bool withdrawn) {
    const auto& request = manifest.request();
    const auto* error = std::get_if<std::exception_ptr>(&outcome);
    {
        MutexLock hold(lock_);
        running_.erase(request.requestID());
        standings_.erase(request.requestID());
        if (withdrawn) return;
        // The job's end is delivered unasked; a result request from now on is answered by it.
        if (!error) delivering_.insert(request.requestID());
    }
    if (error) {
        observeEnd(request.requestID(), failureCodeOf(*error));
        // A failed job is reported to the observer and then to the phone, both with the code from
        // failureCodeOf.
        return sendFailure(request, failureCodeOf(*error));
    }
    post([this, manifest, result = std::get<PrivateBetaInferenceResultDescriptor>(outcome)] {
        deliverEnd(manifest, result);
    });
}

// Runs on the delivery thread. The result is read back by the hashes the job reported. If it
// cannot be read, storageFailed becomes the delivery's last message, and endDelivery still
// releases the claim.
void PhoneLinkSession::deliverEnd(const PrivateBetaAnalysisManifest& manifest,
                                  const PrivateBetaInferenceResultDescriptor& result) {
    const auto& request = manifest.request();
    std::optional<PrivateBetaEncryptedResult> sealed;
    try {
        sealed =
            services_.store->loadEncryptedResult(result.requestID(), result.manifestSHA256(),
                                                 result.ciphertextSHA256(), services_.clock->now());
    } catch (const std::exception& failure) {
        KavriLog::warning("link", "the job's result could not be read back", failure);
        observeEnd(request.requestID(), Code::storageFailed);
        return endDelivery(request.requestID(), failureMessage(request, Code::storageFailed));
    }
    deliver(manifest, std::move(*sealed));
    observeEnd(request.requestID(), std::nullopt);
}

void PhoneLinkSession::observeEnd(const std::string& requestID, std::optional<Code> failure) {
    if (services_.observer) services_.observer->jobEnded(requestID, failure);
}

// The observer hears every report, including late ones. The phone hears only reports for a job
// still running, and only when the standing's take yields a progress to send.
void PhoneLinkSession::forwardProgress(const std::string& requestID,
                                       const PrivateBetaInferenceUpdate& update) {
    if (services_.observer) services_.observer->jobUpdated(requestID, update);
    std::optional<PrivateBetaOperationProgress> progress;
    try {
        MutexLock hold(lock_);
        if (!running_.contains(requestID)) return;  // a late report of an ended job
        progress = standings_.try_emplace(requestID, requestID).first->second.take(update);
    } catch (const std::exception& error) {
        KavriLog::warning("link", "a progress report of a job could not be sent on", error);
        return;
    }
    if (progress) send(Message(Message::Case::desktopProgress, std::move(*progress)));
}

// True claims the request until endDelivery. False means its job still runs, and that job's end
// will deliver, or another delivery is under way.
bool PhoneLinkSession::beginDelivery(const std::string& requestID) {
    MutexLock hold(lock_);
    return !running_.contains(requestID) && delivering_.insert(requestID).second;
}

// An ended outbox releases the claim without writing anything. A fetch sends its chunks before the
// result, and when deliverChunks fails it has already ended the delivery itself.
void PhoneLinkSession::deliver(const PrivateBetaAnalysisManifest& manifest,
                               PrivateBetaEncryptedResult result) {
    const auto& request = manifest.request();
    if (outbox_->isEnded()) return endDelivery(request.requestID(), std::nullopt);
    if (request.stage() == PrivateBetaOperationStage::fetchRecording &&
        !deliverChunks(manifest, result)) {
        return;
    }
    endDelivery(request.requestID(), Message(Message::Case::desktopResult, std::move(result)));
}

// Each chunk is encoded into a buffer the writer is done with and waits for room, so chunks are
// produced only as fast as the phone reads. When the outbox refuses a chunk, LinkEnded leaves
// FetchedChunkDelivery::send and the delivery ends silently. Other failures end it with
// storageFailed.
bool PhoneLinkSession::deliverChunks(const PrivateBetaAnalysisManifest& manifest,
                                     const PrivateBetaEncryptedResult& result) {
    const auto& request = manifest.request();
    try {
        if (!services_.pairKeyDeriver) throw FetchedChunkUnchecked("no key to open the answer");
        FetchedChunkDelivery::send(
            *services_.store, *services_.pairKeyDeriver, manifest, services_.trustFor(request),
            result, services_.clock->now(), [this](PrivateBetaFetchedChunk chunk) {
                const Message message(Message::Case::desktopChunk, std::move(chunk));
                if (!outbox_->sendWhenRoom(
                        PrivateBetaOperationWireCodec::encode(message, outbox_->takeBuffer()))) {
                    throw LinkEnded{};
                }
            });
        return true;
    } catch (const LinkEnded&) {
        endDelivery(request.requestID(), std::nullopt);
    } catch (const std::exception& error) {
        KavriLog::warning("link", "the chunks of a fetch could not be sent", error);
        endDelivery(request.requestID(), failureMessage(request, Code::storageFailed));
    }
    return false;
}

// If encoding fails, the failure is logged and the claim is still released with nothing sent. The
// wait for room happens outside the lock because it can last as long as the phone reads slowly.
// After the link ends, the wait and the send both return false, and those results are not checked.
void PhoneLinkSession::endDelivery(const std::string& requestID,
                                   const std::optional<Message>& last) {
    std::vector<std::uint8_t> bytes;
    try {
        if (last) bytes = PrivateBetaOperationWireCodec::encode(*last);
    } catch (const std::exception& error) {
        KavriLog::warning("link", "the end of a delivery could not be written", error);
    }
    // Large results wait for room, as the chunks before them did.
    if (!bytes.empty()) outbox_->waitForRoom(bytes.size());
    // Handed over and ended in one step: a request the phone sends once it has read the end is
    // always answered again.
    MutexLock hold(lock_);
    delivering_.erase(requestID);
    if (!bytes.empty()) outbox_->send(std::move(bytes));
}

// The refusal stays readable for five minutes, or until the given expiry if that comes sooner. For
// example, an expiry two minutes away gives two minutes. A refusal that cannot be built is logged
// and nothing is sent.
void PhoneLinkSession::sendRefusal(const std::string& requestID, Code code,
                                   std::optional<UtcMilliseconds> expiresAt) {
    const auto now = services_.clock->now();
    auto until = std::chrono::system_clock::time_point(now + refusalLifetime);
    if (expiresAt) until = std::min(until, std::chrono::system_clock::time_point(*expiresAt));
    try {
        send(Message(Message::Case::failure,
                     PrivateBetaOperationFailure(requestID, code, now, until, now)));
    } catch (const PrivateBetaOperationWireError& error) {
        KavriLog::warning("link", "a message naming no held request could not be refused", error);
    }
}

// The failure stays readable until the request expires. It is used both for sending at once and as
// the last message of a delivery.
std::optional<Message> PhoneLinkSession::failureMessage(const PrivateBetaOperationRequest& request,
                                                        Code code) const {
    const auto now = services_.clock->now();
    try {
        return Message(
            Message::Case::failure,
            PrivateBetaOperationFailure(request.requestID(), code, now, request.expiresAt(), now));
    } catch (const PrivateBetaOperationWireError&) {
        return std::nullopt;  // an expired request has nobody to hear of it
    }
}

void PhoneLinkSession::sendFailure(const PrivateBetaOperationRequest& request, Code code) {
    if (const auto failure = failureMessage(request, code)) send(*failure);
}

// Progress goes through sendProgress keyed by its request, so beyond the bound it replaces that
// job's older queued progress. Encoding exceptions reach the caller. The outbox's refusal after
// the link's end is dropped silently.
void PhoneLinkSession::send(const Message& message) {
    auto bytes = PrivateBetaOperationWireCodec::encode(message);
    if (message.kind() == Message::Case::desktopProgress) {
        outbox_->sendProgress(std::move(bytes),
                              message.record<PrivateBetaOperationProgress>().requestID());
    } else {
        outbox_->send(std::move(bytes));
    }
}

}  // namespace kavri
