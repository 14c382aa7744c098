#pragma once
// One pinned phone connection of the operation link: reads the phone's wire messages, admits
// what it hands over into the operation store (manifest and pairing trust first, then chunks),
// answers what is still missing, hands a complete operation to its service, and sends back the
// sealed result, the job's failure, and, for the phone's signed import acknowledgement, the
// completion. Each report of a running job goes out as "desktop_progress" carrying the job's whole
// standing (units, pauses, waits); sealed lines go out with their step's own report, out of the
// job's total and at the completed count their associated data binds (PhoneJobStanding). The
// phone's pause, resume and withdrawal go to the service that holds the job, whichever link or
// run handed it over (JobServiceFinder); a withdrawal is answered once, with "desktop_withdrawn"
// (started: the job had begun and goes on).
// While a job is paused, its last progress (without lines) is sent again every pausedInterval.
// Nothing is run before the store holds the whole operation. A request the store refuses as
// already sealed answers "conflicting_duplicate"; an acknowledgement of another result
// "result_rejected"; neither deletes anything. A stored result that cannot be handed out (its
// tombstone cannot be marked) answers "storage_failed". A fetch's result goes out after the
// sealed chunks it lists ("desktop_chunk", in order, each checked against its digest as it
// goes; a missing one fails the job with "storage_failed" before any is sent, a different one
// in its place).
//
// A delivery (a fetch's chunks, then the result) is written whole, one per operation at a time:
// the job's end delivers its result unasked, and a result request that arrives while the job runs
// on this link or while a delivery of its operation is being written is answered by that one. Any
// other request gets a delivery of its own, from the store; as the last message of a delivery and
// its end are one step, a phone that asks again after it has read a delivery is answered again.
//
// Every message of the phone is answered: a chunk or recording record of an operation whose
// manifest this link has not taken, and a result request or acknowledgement naming an operation
// the computer does not hold, get a "failure" with "invalid_message" (the phone's authority is
// not in doubt, the link admitted it; what the message names is not here, so the phone hands the
// operation over again), and so does a manifest, chunk or recording record after which the store
// cannot tell what its operation lacks (its folder removed meanwhile by another link or the
// expiry); a manifest, result request or acknowledgement read after its own expiry gets
// "expired". The link serves on after either. An acknowledgement sent again after its
// operation was closed and deleted gets the completion again, when the operation's tombstone
// names the acknowledged result.
//
// The pairing: a refresh is answered with a bare "desktop_refresh" (the computer still holds the
// pairing this link was admitted for); a removal that names the current pairing forgets the phone,
// is answered "desktop_removed" and ends the link; one that names another pairing forgets nothing
// and is refused with a "failure" ("not_paired", "storage_failed" when forgetting failed) whose
// request identifier is the removal's session. Once the phone the link was admitted for is no
// longer paired, the link ends at the phone's next message. A copy's status hands the copy's sealed
// name to the service that opens it; its sequence and queue count are only logged, as nothing on
// this computer shows them.
//
// What the phone does (its messages, the operations that wait for chunks, each job's start,
// reports, pauses and end, each result it acknowledges, and the link's end) is told to the
// observer, when one is given.
//
// Every message to the phone leaves through the link's own outbox (PhoneLinkOutbox): nothing
// that sends one waits on the phone's socket. Deliveries (a fetch's chunks, results) are
// written on the link's own delivery thread, one after the other, each piece once the outbox
// has room for it, so a fetch is never held whole and a phone that reads slowly holds up only
// its own link. A phone that reads nothing for the outbox's stall limit while anything waits
// for it loses its link; what it asked stays stored for its next link.
//
// run() reads on the caller's thread until the stream ends or a message cannot be taken; answers
// of jobs come from the services' threads. Once the session ended, what is still to be sent is
// dropped (the outbox first lets what is queued go out for a moment).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/jobs/PrivateBetaInferenceServices.hpp"
#include "backend/jobs/PrivateBetaOperationalTrust.hpp"
#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/pairing/CompanionByteStream.hpp"
#include "backend/protocol/PrivateBetaOperationWireMessage.hpp"
#include "backend/protocol/PrivateBetaPairKeyDeriving.hpp"
#include "channels/relay/DelayedScheduler.hpp"
#include "platform/system/CompanionClock.hpp"
#include "platform/system/Mutex.hpp"
#include "programs/kavri-transport/HandedOverJobs.hpp"
#include "programs/kavri-transport/JobServiceFinder.hpp"
#include "programs/kavri-transport/PhoneJobStanding.hpp"
#include "programs/kavri-transport/PhoneLinkObserving.hpp"
#include "programs/kavri-transport/PhoneLinkOutbox.hpp"
#include "programs/kavri-transport/PhoneMessageReader.hpp"

namespace kavri {

// What became of the phone's removal of a pairing.
enum class PhonePairingRemoval {
    removed,       // it named the current pairing, which is forgotten
    otherPairing,  // it named no pairing this computer holds; nothing changed
    notForgotten,  // it named the current pairing, which could not be forgotten
    nonePaired,    // (a forgetting without a removal) no phone was paired; nothing changed
};

struct PhoneLinkServices {
    std::shared_ptr<PrivateBetaPersistentOperationStore> store;
    std::shared_ptr<const CompanionClock> clock;
    // The service that runs a request of this stage (inference for transcription and speakers,
    // recordings for the rest); none when it cannot be reached.
    std::function<PrivateBetaOperationProcessing*(PrivateBetaOperationStage)> processing;
    // The paired phone's trust for a request, expiring with it. Throws when the request is not
    // of the paired phone.
    std::function<PrivateBetaOperationalTrust(const PrivateBetaOperationRequest&)> trustFor;
    // Whether the acknowledgement is signed by the paired phone's record-signing key.
    std::function<bool(const PrivateBetaOperationImportAcknowledgement&)> acknowledgementSigned;
    // Told the expiry of each admitted operation (the expiry's wake); may be empty.
    std::function<void(UtcMilliseconds expiresAt)> admitted = {};
    // How often a paused job's progress is sent again, so the phone knows the job still waits.
    std::chrono::steady_clock::duration pausedInterval = std::chrono::seconds(20);
    // Whether the phone the link was admitted for is still the paired phone; empty: always.
    std::function<bool()> stillPaired = {};
    // Forgets the pairing the removal names when it is the current one; empty: names none.
    std::function<PhonePairingRemoval(const PrivateBetaPairingRemoval&)> removePairing = {};
    // The service that opens and uses a recording copy's sealed name; none when it cannot be
    // reached.
    std::function<PrivateBetaArrivingCopyNaming*()> copyNaming = {};
    // Told what the phone does on this link; may be empty.
    std::shared_ptr<PhoneLinkObserving> observer = {};
    // Unwraps a fetch's request key, whose sealed result lists the chunks sent before it; none:
    // a fetch that sealed chunks fails with "storage_failed".
    std::shared_ptr<const PrivateBetaPairKeyDeriving> pairKeyDeriver = {};
    // The jobs that the program's links handed to a service; by default this link's own.
    std::shared_ptr<HandedOverJobs> handedOver = std::make_shared<HandedOverJobs>();
    // The bound of what waits for the phone, and how long the phone may read nothing.
    PhoneLinkOutbox::Limits outgoing = {};
};

class PhoneLinkSession : public std::enable_shared_from_this<PhoneLinkSession> {
  public:
    // stream must outlive run(). Throws std::system_error when its threads cannot start.
    PhoneLinkSession(PhoneLinkServices services, CompanionByteStream& stream);
    PhoneLinkSession(const PhoneLinkSession&) = delete;
    PhoneLinkSession& operator=(const PhoneLinkSession&) = delete;

    // Serves the connection until it ends. Never throws. The session must be held by a
    // shared_ptr.
    void run() noexcept;

  private:
    void handle(const PhoneMessageReader::Read& read);
    void refuse(const PhoneMessageReader::Refusal& refusal);
    void receiveManifest(const PrivateBetaAnalysisManifest& manifest);
    void receiveChunk(const PrivateBetaAnalysisChunk& chunk);
    void receiveRecordingRecord(const PrivateBetaEncryptedRecordingRecord& record);
    // What the store still lacks of an operation.
    struct Lacking {
        std::vector<std::int64_t> chunks;
        std::optional<bool> recordingRecord;  // none: the operation has no recording record
        bool nothing() const { return chunks.empty() && recordingRecord != true; }
    };
    // What the store lacks of the operation; none, with the phone's message refused, when the
    // store cannot tell (its folder was removed meanwhile by another link or the expiry).
    std::optional<Lacking> lacking(const PrivateBetaAnalysisManifest& manifest);
    // Advances the operation once every chunk and any recording record it declares are here.
    void advanceWhenWhole(const PrivateBetaAnalysisManifest& manifest);
    void receiveResultRequest(const PrivateBetaOperationResultRequest& request);
    void receiveAcknowledgement(const PrivateBetaOperationImportAcknowledgement& acknowledgement);
    // An acknowledgement of an operation the store does not hold: its completion again when the
    // operation was closed, else a refusal.
    void answerUnheldAcknowledgement(
        const PrivateBetaOperationImportAcknowledgement& acknowledgement,
        std::chrono::system_clock::time_point now, const std::exception& whyUnheld);
    // Sends the stored result, or starts the job when the operation is complete, or asks for
    // what is missing.
    void advance(const PrivateBetaAnalysisManifest& manifest);
    void startJob(const PrivateBetaAnalysisManifest& manifest);
    // withdrawn: the phone heard the job withdrawn, and hears nothing of its end.
    void finishJob(const PrivateBetaAnalysisManifest& manifest, PrivateBetaInferenceOutcome outcome,
                   bool withdrawn);
    // A pause or resume, for the service that holds the job.
    void receiveJobRequest(PrivateBetaOperationWireMessage::Case kind,
                           const std::string& requestID);
    void receiveWithdrawal(const std::string& requestID);
    void withdrawn(const std::string& requestID, bool takenBack);
    void receiveRefresh();
    void receiveRemoval(const PrivateBetaPairingRemoval& removal);
    void receiveCopyStatus(const PrivateBetaCopyStatus& status);
    // Sends the progress of every paused job again; on the session's repeating thread.
    void repeatPausedProgress();
    // On a service's thread.
    void forwardProgress(const std::string& requestID, const PrivateBetaInferenceUpdate& update);
    // Tells the observer, if any, that the job ended (with the phone's failure code).
    void observeEnd(const std::string& requestID,
                    std::optional<PrivateBetaOperationFailureCode> failure);
    // Whether a delivery of the operation's stored result begins now: not while its job runs on
    // this link (its end is delivered) or while one is being written.
    bool beginDelivery(const std::string& requestID);
    // Runs the delivery on the link's delivery thread, after those posted before it; at once on
    // this thread once the link has ended (its sends are then refused at once).
    void post(std::function<void()> delivery);
    // Runs every delivery posted so far; on the reading thread once the link has ended.
    void drainDeliveries();
    // The job's sealed result, read back and delivered; on the delivery thread.
    void deliverEnd(const PrivateBetaAnalysisManifest& manifest,
                    const PrivateBetaInferenceResultDescriptor& result);
    // Sends the sealed result, after its fetched chunks for a fetch, and ends the delivery; on
    // the delivery thread.
    void deliver(const PrivateBetaAnalysisManifest& manifest, PrivateBetaEncryptedResult result);
    // Sends a fetch's chunks as the phone reads them; false when the link ended meanwhile.
    bool deliverChunks(const PrivateBetaAnalysisManifest& manifest,
                       const PrivateBetaEncryptedResult& result);
    // Sends the delivery's last message (none: nothing more) and ends it in the same step.
    void endDelivery(const std::string& requestID,
                     const std::optional<PrivateBetaOperationWireMessage>& last);
    // The job's failure, while its request has not expired.
    std::optional<PrivateBetaOperationWireMessage> failureMessage(
        const PrivateBetaOperationRequest& request, PrivateBetaOperationFailureCode code) const;
    void sendFailure(const PrivateBetaOperationRequest& request,
                     PrivateBetaOperationFailureCode code);
    // A failure naming an identifier the computer holds no request of (a request it does not
    // hold, or a removal's session), readable for a few minutes, never past expiresAt.
    void sendRefusal(const std::string& requestID, PrivateBetaOperationFailureCode code,
                     std::optional<UtcMilliseconds> expiresAt = std::nullopt);
    void send(const PrivateBetaOperationWireMessage& message);

    PhoneLinkServices services_;
    CompanionByteStream& stream_;
    const JobServiceFinder jobServices_;
    // Only on the reading thread.
    std::map<std::string, PrivateBetaAnalysisManifest> manifests_;
    // The chunks the phone was last told are missing and has not sent since: while any is owed,
    // a chunk's arrival cannot make the operation whole, and the store is not asked.
    std::map<std::string, std::set<std::int64_t>> owed_;
    bool leaving_ = false;  // the link ends after the message being handled
    Mutex lock_;
    bool ended_ GUARDED_BY(lock_) = false;
    std::set<std::string> running_ GUARDED_BY(lock_);
    // The operations whose delivery is being written.
    std::set<std::string> delivering_ GUARDED_BY(lock_);
    // What the phone last heard of each running job, so every report carries the whole of it.
    std::map<std::string, PhoneJobStanding> standings_ GUARDED_BY(lock_);
    const std::shared_ptr<PhoneLinkOutbox> outbox_;
    // The link's delivery thread; last, so that it stops before anything its work reads goes.
    DelayedScheduler deliveries_{"phone delivery"};
};

}  // namespace kavri
