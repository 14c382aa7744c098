#pragma once
// The durable store of sealed phone operations: one owner-only folder per request inside the
// store's root, each file in it written once ("manifest.sealed", the chunks, "trust.sealed",
// "recording-record.sealed", "result.sealed", fetched chunks, "import-ack.sealed") and
// "running.lock", whose advisory locks are the holds. A second admission under a name succeeds
// only with identical bytes. Beside the operation folders, "finished" keeps one tombstone per
// request whose result was sealed, so that no request is sealed twice under its one nonce: it
// names the result and tells whether that result was ever placed.
//
// The store keeps nothing in memory but its root: everything is read back from disk, so several
// programs may open stores on one root at once. Any thread may call a store; each store object
// runs every operation (the static ones excepted) under its one lock, held across the file work.
// Holds work across store objects and programs (flock on "running.lock"); they need a local file
// system.
//
// Durability: no reader ever finds part of a file under its name, and a program that ends
// loses nothing the store admitted. The phone's chunks and recording record are not flushed to
// disk: a flush guards only against a crash of the whole system, which ends its boot, and the
// first launch in a new boot removes every unanswered operation whose manifest reads
// (PrivateBetaOperationExpiry::sweepAtLaunch), for the phone to hand over again. What must
// outlive that reaches the disk, bytes before name and then their folder, before the admission
// returns: the manifest, the trust, a tombstone, and "result.sealed", which is on disk before
// any job reports it, so the phone never reads a result the computer could lose; a tombstone
// before the result it guards is written, and marked as placed (in one step) once the result is
// on disk and before it is handed out. An unmarked tombstone therefore names a result that never
// left the computer: a new hand-over of its request is taken, even when its folder is gone, and
// a new sealing takes its place. A marked one refuses the request until it expires.
//
// Every check fails with PrivateBetaOperationError::invalidValue, without text. Failures of the
// system (SystemError), of the JSON reader (PrivateBetaOperationWireError) and the refusals of
// the record readers pass on unchanged. A failed admission changes nothing already stored.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/host/CompanionFileLock.hpp"
#include "backend/jobs/PrivateBetaOperationalTrust.hpp"
#include "backend/models/PrivateBetaOperationStage.hpp"
#include "backend/protocol/PrivateBetaAnalysisChunk.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/protocol/PrivateBetaEncryptedRecordingRecord.hpp"
#include "backend/protocol/PrivateBetaEncryptedResult.hpp"
#include "backend/protocol/PrivateBetaOperationImportAcknowledgement.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "platform/system/Mutex.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

// The outcome of a write-once admission.
enum class PrivateBetaOperationAdmission {
    stored,          // this call placed the file
    exactDuplicate,  // the file already held exactly these bytes; nothing was written
};

// A fully received operation on disk. Its text form never shows an identifier or a path.
struct PrivateBetaCompletedOperationDescriptor {
    std::filesystem::path directory;
    std::filesystem::path manifestFile;
    // The chunk file of every chunk of the manifest, in the manifest's chunk order.
    std::vector<std::filesystem::path> chunkFiles;
    // Present exactly when the manifest declares a recording record.
    std::optional<std::filesystem::path> recordingRecordFile;
    std::string requestID;
    std::string manifestSHA256;
    std::int64_t durationMilliseconds = 0;
    UtcMilliseconds expiresAt;
    PrivateBetaOperationStage stage = PrivateBetaOperationStage::transcribe;

    // "PrivateBetaCompletedOperationDescriptor(redacted)".
    std::string description() const;
};

std::ostream& operator<<(std::ostream& out, const PrivateBetaCompletedOperationDescriptor& value);

// A held advisory lock on one operation folder's "running.lock": shared while a job uses the
// operation, exclusive while a removal deletes it. Given back once, by end() or destruction.
// Movable, not copyable; any thread.
class PrivateBetaOperationHold {
  public:
    // Tries the lock on directory's "running.lock" without blocking, creating the file (0600)
    // when missing. Throws PrivateBetaOperationError::invalidValue when it cannot be had at once
    // or the lock file cannot be opened.
    PrivateBetaOperationHold(const std::filesystem::path& directory, bool exclusive);

    // Gives the lock back; later calls do nothing.
    void end() noexcept;

  private:
    std::unique_ptr<CompanionFileLock> held_;
};

class PrivateBetaPersistentOperationStore {
  public:
    static constexpr std::size_t maximumManifestBytes = 524'288;
    static constexpr std::size_t maximumTrustBytes = 65'536;
    static constexpr std::size_t maximumRecordingRecordBytes = 17'825'792;
    static constexpr std::size_t maximumResultBytes = 23'068'672;
    static constexpr std::size_t maximumTombstoneBytes = 4'096;
    // The folder of tombstones inside the root; not a request identifier, so sweeps skip it.
    static constexpr std::string_view finishedFolderName = "finished";

    struct AdmittedOperation {
        PrivateBetaAnalysisManifest manifest;
        PrivateBetaOperationalTrust trust;
    };

    struct FetchedChunkFile {
        std::int64_t sequence = 0;
        std::filesystem::path file;
        bool operator==(const FetchedChunkFile&) const = default;
    };

    // How far the store holds a request's operation, as the phone's requests about its job
    // need it.
    struct StoredJob {
        enum class Standing {
            none,         // nothing a job could run (absent, expired, unreadable), no result left
            handingOver,  // a chunk or the declared recording record is missing: it never ran
            whole,        // every piece is here and no result: a service may hold its job
            answered,     // its result is stored, or was placed and the operation is gone since
        };
        Standing standing = Standing::none;
        PrivateBetaOperationStage stage = PrivateBetaOperationStage::transcribe;  // its request's
        bool operator==(const StoredJob&) const = default;
    };

    // A sealed result that the phone has not acknowledged yet; all four are its request's.
    struct UnacknowledgedResult {
        std::string requestID;
        PrivateBetaOperationStage stage = PrivateBetaOperationStage::transcribe;
        std::string recordingID;
        UtcMilliseconds expiresAt;
        bool operator==(const UnacknowledgedResult&) const = default;
    };

    // A store on root, which must be an owner-only folder (the store never creates it).
    explicit PrivateBetaPersistentOperationStore(std::filesystem::path root);
    PrivateBetaPersistentOperationStore(const PrivateBetaPersistentOperationStore&) = delete;
    PrivateBetaPersistentOperationStore& operator=(const PrivateBetaPersistentOperationStore&) =
        delete;

    const std::filesystem::path& root() const noexcept { return root_; }

    // Admissions. admitManifest alone creates the operation folder; it refuses (and logs) a
    // request whose folder is gone after its result was placed, or whose tombstone cannot be
    // read. The others require the stored manifest to be byte for byte the record JSON of the
    // given one.
    PrivateBetaOperationAdmission admitManifest(const PrivateBetaAnalysisManifest& manifest);
    PrivateBetaOperationAdmission admitChunk(const PrivateBetaAnalysisChunk& chunk,
                                             const PrivateBetaAnalysisManifest& manifest);
    PrivateBetaOperationAdmission admitOperationalTrust(const PrivateBetaOperationalTrust& trust,
                                                        const PrivateBetaAnalysisManifest& manifest,
                                                        std::chrono::system_clock::time_point now);
    PrivateBetaOperationAdmission admitRecordingRecord(
        const PrivateBetaEncryptedRecordingRecord& record,
        const PrivateBetaAnalysisManifest& manifest);
    // Seals the operation's answer: places the request's unmarked tombstone (its expiry and the
    // result's ciphertext digest, flushed), then "result.sealed" (flushed, file and folder), then
    // marks the tombstone as placed in one step. A tombstone with another digest refuses the
    // result while "result.sealed" is present, so the phone never sees two results of one
    // request; without it an unmarked tombstone is replaced in one step by this result's, and a
    // marked one refuses. The result must name the manifest's request and digest.
    PrivateBetaOperationAdmission admitEncryptedResult(const PrivateBetaEncryptedResult& result,
                                                       const PrivateBetaAnalysisManifest& manifest);

    // The operation when every chunk file and the declared recording record are in place (the
    // folder flushed before the answer).
    PrivateBetaCompletedOperationDescriptor completedDescriptor(
        const PrivateBetaAnalysisManifest& manifest);
    // The same from a job's identifiers: the stored manifest is read (and refused once expired
    // at now) and must have this identifier and digest.
    PrivateBetaCompletedOperationDescriptor completedDescriptor(
        std::string_view requestID, std::string_view manifestSHA256,
        std::chrono::system_clock::time_point now);
    // The stored trust, admitting the stored manifest's request at now.
    PrivateBetaOperationalTrust loadOperationalTrust(
        const PrivateBetaCompletedOperationDescriptor& descriptor,
        std::chrono::system_clock::time_point now);
    // A shared hold on the operation; refused while a removal holds it.
    PrivateBetaOperationHold hold(std::string_view requestID);

    // The stored recording record, read against the manifest. Takes no lock: the caller holds
    // the operation.
    static PrivateBetaEncryptedRecordingRecord recordingRecord(
        const PrivateBetaCompletedOperationDescriptor& descriptor,
        const PrivateBetaAnalysisManifest& manifest);
    // The sequence in decimal followed by ".fetched.sealed".
    static std::string fetchedChunkFileName(std::int64_t sequence);
    // The sequence in decimal followed by ".chunk.sealed".
    static std::string chunkFileName(std::int64_t sequence);

    // Queries.
    // The sequences whose chunk file is missing, in the manifest's chunk order (the folder
    // flushed before the answer).
    std::vector<std::int64_t> missingSequences(const PrivateBetaAnalysisManifest& manifest);
    // None when the manifest declares no recording record, else whether its file is missing.
    std::optional<bool> recordingRecordMissing(const PrivateBetaAnalysisManifest& manifest);
    AdmittedOperation admittedOperation(std::string_view requestID, std::string_view manifestSHA256,
                                        std::chrono::system_clock::time_point now);
    // Ascending by sequence; names with a leading zero or sign are not fetched chunks.
    std::vector<FetchedChunkFile> fetchedChunkFiles(std::string_view requestID);
    // The two readers of a stored result hand it out for the phone: its tombstone is marked as
    // placed first (made when missing), and a tombstone naming another result refuses it.
    PrivateBetaEncryptedResult loadEncryptedResult(std::string_view requestID,
                                                   std::string_view manifestSHA256,
                                                   std::string_view ciphertextSHA256,
                                                   std::chrono::system_clock::time_point now);
    // None when no result is stored.
    std::optional<PrivateBetaEncryptedResult> existingEncryptedResult(
        std::string_view requestID, std::string_view manifestSHA256,
        std::chrono::system_clock::time_point now);
    // Operations with a result and no acknowledgement whose request has not expired at now, in
    // ascending order of their identifiers; unreadable ones are skipped.
    std::vector<UnacknowledgedResult> unacknowledgedResults(
        std::chrono::system_clock::time_point now);

    // The request's job as the store holds it; a manifest that does not read at now (expired,
    // damaged) counts as none. Never fails.
    StoredJob storedJob(std::string_view requestID,
                        std::chrono::system_clock::time_point now) noexcept;

    // Whether the request's operation is gone from the root after a result was sealed for it,
    // and its tombstone names this manifest and result digest: an acknowledgement of that result
    // closes nothing more. False for anything unreadable.
    bool closedAfterSealing(std::string_view requestID, std::string_view manifestSHA256,
                            std::string_view resultCiphertextSHA256);

    // Stores the phone's import acknowledgement (whose signature the caller has verified). The
    // phone that sent the request must be its sender, its times must lie within the request's,
    // and "result.sealed" must exist with the acknowledged ciphertext digest.
    PrivateBetaOperationAdmission admitImportAcknowledgement(
        const PrivateBetaOperationImportAcknowledgement& acknowledgement,
        const PrivateBetaAnalysisManifest& manifest);

    // Removals. Deleting takes the whole folder and never follows a symbolic link.
    // Deletes the acknowledged operation, held or not, when the stored acknowledgement is
    // exactly this one: renamed aside first, so that a removal ended by a kill leaves the whole
    // acknowledged operation or a hidden folder, and the next launch deletes either
    // (removeOperationsWithoutManifest).
    void removeAfterImportAcknowledgement(
        const PrivateBetaOperationImportAcknowledgement& acknowledgement,
        const PrivateBetaAnalysisManifest& manifest);
    // Deletes the operation unless it is held; never fails.
    void removeWithdrawnOperation(std::string_view requestID) noexcept;
    // Deletes every unheld operation expired at now (cut to whole milliseconds) and every
    // tombstone whose request expired; answers the earliest expiry among what it keeps (held
    // expired operations do not count). Fails only when the root cannot be listed.
    std::optional<UtcMilliseconds> removeExpiredOperations(
        std::chrono::system_clock::time_point now);
    // Deletes the owner-only folders with a request identifier's name and no manifest, held or
    // not, the acknowledged operations (held or not; their removal was ended by a kill or never
    // began), the folders of removals that a kill ended, and the temporary files of tombstone
    // writes that a kill ended (unless their operation is held). For a launch, before anything
    // else uses the root. Fails only when the root cannot be listed.
    void removeOperationsWithoutManifest();
    // Deletes every unheld operation whose stored request reads, expired or not, but an answered
    // one the phone has not acknowledged: of that only the phone's chunks and recording record
    // go, and the rest stays until the request expires. Tombstones stay. Fails only when the
    // root cannot be listed.
    void removeUnheldOperations();

    // The request of a folder's manifest bytes, expired or not: at most maximumManifestBytes,
    // a JSON object whose "request" object reads as a request named folderName. Any thread.
    static PrivateBetaOperationRequest storedRequest(std::string_view manifestBytes,
                                                     std::string_view folderName);

  private:
    std::filesystem::path operationDirectory(const std::string& requestID, bool create) const;
    void requireManifestProof(const std::filesystem::path& directory,
                              const PrivateBetaAnalysisManifest& manifest) const;
    PrivateBetaAnalysisManifest readManifest(const std::filesystem::path& directory,
                                             std::string_view requestID,
                                             std::string_view manifestSHA256,
                                             std::chrono::system_clock::time_point now) const;
    PrivateBetaCompletedOperationDescriptor describe(
        const std::filesystem::path& directory, const PrivateBetaAnalysisManifest& manifest) const;
    std::optional<PrivateBetaOperationRequest> readableRequest(const std::string& name) const;
    std::filesystem::path tombstoneFile(const std::string& requestID) const;
    void createFinishedFolder() const;
    // Whether the request's tombstone says its result may have left: marked placed, or
    // unreadable.
    bool resultMayHaveLeft(const std::string& requestID) const noexcept;
    // Refuses, and logs, a request whose tombstone says its result may have left.
    void requireNoResultLeft(const std::string& requestID) const;
    // The whole or partly handed over operation in directory, its manifest read at now.
    StoredJob storedOperation(const std::filesystem::path& directory, const std::string& requestID,
                              std::chrono::system_clock::time_point now) const;
    // Places the request's tombstone naming result as not placed yet; an unmarked one is
    // replaced, a marked one refuses.
    void placeUnplacedTombstone(const PrivateBetaEncryptedResult& result,
                                const PrivateBetaAnalysisManifest& manifest) const;
    // Marks the request's tombstone as naming a placed result; refuses when it names another
    // result. A missing tombstone is made, with the expiry that expiresAt gives.
    void markResultPlaced(const std::string& requestID, std::string_view manifestSHA256,
                          std::string_view resultCiphertextSHA256,
                          const std::function<UtcMilliseconds()>& expiresAt) const;
    void markHandedOut(const PrivateBetaEncryptedResult& result) const;
    std::optional<UtcMilliseconds> removeExpiredTombstones(UtcMilliseconds now) const;
    // Deletes the temporary files of tombstone writes that a kill ended, but not while their
    // operation is held.
    void removeAbandonedTombstoneWrites() const noexcept;
    std::optional<PrivateBetaEncryptedResult> readResult(const std::filesystem::path& directory,
                                                         std::string_view requestID,
                                                         std::string_view manifestSHA256,
                                                         std::chrono::system_clock::time_point now,
                                                         bool absentAllowed) const;

    const std::filesystem::path root_;
    Mutex lock_;
};

}  // namespace kavri
