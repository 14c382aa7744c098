/*
 * Keeps sealed phone operations on disk, one owner-only folder per request under the root, and
 * reads everything back from disk on each call. Admissions and lookups take the store's mutex,
 * find the request's folder, check owner-only permissions, and then read files or write them once.
 * admitManifest must come first, because it alone creates the folder. Chunks, trust, the recording
 * record and the result are admitted only after requireManifestProof finds the same manifest bytes
 * stored. Sealing a result goes tombstone, result file, then tombstone mark, so the "finished"
 * folder always says whether a result could have left.
 */
#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <ostream>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionHost.hpp"
#include "backend/host/FileSecurity.hpp"
#include "backend/jobs/OperationStoreFiles.hpp"
#include "backend/jobs/OperationTombstone.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/json/JsonMember.hpp"

namespace kavri {

using namespace operationstore;

namespace {

const std::string& requestIDOf(const PrivateBetaAnalysisManifest& manifest) {
    return manifest.request().requestID();
}

}  // namespace

std::string PrivateBetaCompletedOperationDescriptor::description() const {
    return "PrivateBetaCompletedOperationDescriptor(redacted)";
}

std::ostream& operator<<(std::ostream& out, const PrivateBetaCompletedOperationDescriptor& value) {
    return out << value.description();
}

// A lock error from the host becomes a refusal, and a null lock also fails the require below.
// Either way a constructed hold always owns a lock.
PrivateBetaOperationHold::PrivateBetaOperationHold(const std::filesystem::path& directory,
                                                   bool exclusive) {
    try {
        held_ = CompanionHost::primitives()->tryLock(directory / runningLockName, exclusive);
    } catch (const CompanionBackendError&) {
        refuse();
    }
    require(held_ != nullptr);
}

void PrivateBetaOperationHold::end() noexcept {
    if (held_) held_->release();
}

// Fails at once when the root is not an owner-only folder; the store never creates its root.
PrivateBetaPersistentOperationStore::PrivateBetaPersistentOperationStore(std::filesystem::path root)
    : root_(std::move(root)) {
    requireOwnerOnlyFolder(root_);
}

std::string PrivateBetaPersistentOperationStore::fetchedChunkFileName(std::int64_t sequence) {
    return std::to_string(sequence) + ".fetched.sealed";
}

// Sequence 12 gives "12.chunk.sealed". admitChunk and describe both build paths through this, so
// the names they use always agree.
std::string PrivateBetaPersistentOperationStore::chunkFileName(std::int64_t sequence) {
    return std::to_string(sequence) + ".chunk.sealed";
}

// Without create, a missing folder fails the check at the end. Chunks, trust, records and results
// therefore need the folder that admitManifest made.
std::filesystem::path PrivateBetaPersistentOperationStore::operationDirectory(
    const std::string& requestID, bool create) const {
    const auto directory = root_ / requestID;
    if (create && !isPresent(directory)) {
        try {
            FileSecurity::createOwnerOnlyDirectory(directory, false);
        } catch (const SystemError& error) {
            // Another store's admission made it meanwhile: the check below judges it.
            if (error.errorNumber() != EEXIST) throw;
        }
    }
    requireOwnerOnlyFolder(directory);
    return directory;
}

// Same name as the request's operation folder, but under "finished", so a tombstone outlives the
// deletion of its operation.
std::filesystem::path PrivateBetaPersistentOperationStore::tombstoneFile(
    const std::string& requestID) const {
    return root_ / finishedFolderName / requestID;
}

// Every creation error is swallowed here. The final check then fails if no owner-only folder ended
// up standing there.
void PrivateBetaPersistentOperationStore::createFinishedFolder() const {
    const auto finished = root_ / finishedFolderName;
    if (!isPresent(finished)) {
        try {
            FileSecurity::createOwnerOnlyDirectory(finished, false);
        } catch (const std::exception&) {
            // Another store made it meanwhile; the check below judges what stands there.
        }
    }
    requireOwnerOnlyFolder(finished);
}

// No tombstone gives false. A tombstone marked placed gives true, and so does one that cannot be
// read.
bool PrivateBetaPersistentOperationStore::resultMayHaveLeft(
    const std::string& requestID) const noexcept {
    try {
        const auto tombstone = OperationTombstone::read(tombstoneFile(requestID));
        return tombstone && tombstone->resultPlaced;
    } catch (const std::exception&) {
        return true;  // a tombstone that cannot be read may name a result that left
    }
}

void PrivateBetaPersistentOperationStore::requireNoResultLeft(const std::string& requestID) const {
    if (!resultMayHaveLeft(requestID)) return;
    KavriLog::warning("jobs",
                      "a request whose result may have left this computer was handed over again; "
                      "it is refused");
    refuse();
}

// A first tombstone is written durably. An existing one must be unmarked, and is rewritten only
// when its bytes differ, so sealing the same result again writes nothing.
void PrivateBetaPersistentOperationStore::placeUnplacedTombstone(
    const PrivateBetaEncryptedResult& result, const PrivateBetaAnalysisManifest& manifest) const {
    createFinishedFolder();
    const auto file = tombstoneFile(requestIDOf(manifest));
    const std::string bytes = OperationTombstone::record(
        manifest.request(), manifest.manifestSHA256(), result.ciphertextSHA256(), false);
    const auto stored = OperationTombstone::read(file);
    if (!stored) {
        admitDurable(bytes, file, FileSecurity::Flush::toDisk);
        return;
    }
    // A placed result is deleted only with its folder: sealing again would reuse its nonce.
    require(!stored->resultPlaced);
    // No result was placed, so none left the computer: this one takes its place, in one step.
    if (readLimited(file, maximumTombstoneBytes) != bytes)
        FileSecurity::writeOwnerOnly(bytes, file);
}

// With a tombstone already stored, its digest must match and its expiry is kept. The expiresAt
// callable runs only when no tombstone exists, and an already marked tombstone returns without
// writing.
void PrivateBetaPersistentOperationStore::markResultPlaced(
    const std::string& requestID, std::string_view manifestSHA256,
    std::string_view resultCiphertextSHA256,
    const std::function<UtcMilliseconds()>& expiresAt) const {
    createFinishedFolder();
    const auto file = tombstoneFile(requestID);
    const auto stored = OperationTombstone::read(file);
    if (stored) {
        // A tombstone vouches for its one result only.
        require(stored->resultCiphertextSHA256 == resultCiphertextSHA256);
        if (stored->resultPlaced) return;
    }
    FileSecurity::writeOwnerOnly(
        OperationTombstone::record(requestID, stored ? stored->expiresAt : expiresAt(),
                                   manifestSHA256, resultCiphertextSHA256, true),
        file);
}

// Every admission after the manifest goes through this check. It ties each piece to a folder whose
// stored manifest equals the caller's byte for byte.
void PrivateBetaPersistentOperationStore::requireManifestProof(
    const std::filesystem::path& directory, const PrivateBetaAnalysisManifest& manifest) const {
    const auto file = directory / manifestName;
    requireOwnerOnlyFile(file);
    const std::string& expected = manifest.recordJSON();
    // A stored manifest longer than this one differs from it; it is not read whole.
    require(readLimited(file, expected.size()) == expected);
}

PrivateBetaOperationAdmission PrivateBetaPersistentOperationStore::admitManifest(
    const PrivateBetaAnalysisManifest& manifest) {
    MutexLock guard(lock_);
    const std::string& requestID = requestIDOf(manifest);
    // Answered once and deleted since: taking it again would seal a second result under its
    // nonce. A result that was never placed never left, and a new one may take its place.
    if (!isPresent(root_ / requestID)) requireNoResultLeft(requestID);
    const auto directory = operationDirectory(requestID, true);
    const std::string& bytes = manifest.recordJSON();
    // Flushed: the sweeps find an operation by its manifest, so a crash must not damage it.
    return admitDurable(bytes, directory / manifestName, FileSecurity::Flush::toDisk);
}

PrivateBetaOperationAdmission PrivateBetaPersistentOperationStore::admitChunk(
    const PrivateBetaAnalysisChunk& chunk, const PrivateBetaAnalysisManifest& manifest) {
    MutexLock guard(lock_);
    require(chunk.requestID() == requestIDOf(manifest));
    const auto& chunks = manifest.chunks();
    // The bounds are checked before indexing. With 3 declared chunks, sequences 0 to 2 pass and 3
    // fails here.
    require(chunk.sequence() >= 0 && chunk.sequence() < static_cast<std::int64_t>(chunks.size()));
    // Indexing by sequence and then comparing the declared sequence means a manifest whose chunk
    // list is out of sequence order refuses its chunks.
    const auto& declared = chunks[static_cast<std::size_t>(chunk.sequence())];
    require(
        declared.sequence() == chunk.sequence() && declared.startSample() == chunk.startSample() &&
        declared.endSample() == chunk.endSample() && declared.nonce() == chunk.nonce() &&
        declared.aadSHA256() == chunk.aadSHA256() &&
        static_cast<std::int64_t>(chunk.ciphertext().size()) == declared.ciphertextByteCount() &&
        declared.ciphertextSHA256() == chunk.ciphertextSHA256());
    // The chunk is checked field by field against its declaration before any file work. The file
    // is written unflushed.
    const auto directory = operationDirectory(requestIDOf(manifest), false);
    requireManifestProof(directory, manifest);
    const auto& bytes = chunk.ciphertext();
    return admitDurable(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                        directory / chunkFileName(chunk.sequence()), unflushed);
}

PrivateBetaOperationAdmission PrivateBetaPersistentOperationStore::admitOperationalTrust(
    const PrivateBetaOperationalTrust& trust, const PrivateBetaAnalysisManifest& manifest,
    std::chrono::system_clock::time_point now) {
    MutexLock guard(lock_);
    // The trust must admit the request at now before any file is touched, so a refused trust
    // writes nothing.
    trust.admit(manifest.request(), now);
    const auto directory = operationDirectory(requestIDOf(manifest), false);
    requireManifestProof(directory, manifest);
    // Flushed: an operation answered before a crash of the system is kept for the phone's
    // acknowledgement, which is admitted against this trust.
    return admitDurable(recordJSON(trust.json()), directory / trustName,
                        FileSecurity::Flush::toDisk);
}

PrivateBetaOperationAdmission PrivateBetaPersistentOperationStore::admitRecordingRecord(
    const PrivateBetaEncryptedRecordingRecord& record,
    const PrivateBetaAnalysisManifest& manifest) {
    MutexLock guard(lock_);
    // A recording record is taken only when the manifest declares one, and must name the same
    // request and manifest digest.
    require(manifest.recordingRecord().has_value());
    require(record.requestID() == requestIDOf(manifest) &&
            record.manifestSHA256() == manifest.manifestSHA256());
    const auto directory = operationDirectory(requestIDOf(manifest), false);
    requireManifestProof(directory, manifest);
    return admitDurable(recordJSON(record.json()), directory / recordingRecordName, unflushed);
}

PrivateBetaOperationAdmission PrivateBetaPersistentOperationStore::admitEncryptedResult(
    const PrivateBetaEncryptedResult& result, const PrivateBetaAnalysisManifest& manifest) {
    MutexLock guard(lock_);
    const auto& request = manifest.request();
    require(result.requestID() == request.requestID() &&
            result.manifestSHA256() == manifest.manifestSHA256());
    const auto directory = operationDirectory(request.requestID(), false);
    requireManifestProof(directory, manifest);
    const auto resultFile = directory / resultName;
    // The tombstone reaches the disk before the result exists, so no crash can leave a result
    // without it.
    if (!isPresent(resultFile)) placeUnplacedTombstone(result, manifest);
    // Flushed, file and folder, before the job reports it: what the phone may have read stays.
    const auto admission =
        admitDurable(recordJSON(result.json()), resultFile, FileSecurity::Flush::toDisk);
    // Placed, the result may leave: the tombstone says so before the job reports it.
    markResultPlaced(request.requestID(), manifest.manifestSHA256(), result.ciphertextSHA256(),
                     [&request] { return request.expiresAt(); });
    return admission;
}

// Every chunk file must stand as an owner-only file, and so must the recording record when
// declared. A descriptor is therefore built only for a fully received operation.
PrivateBetaCompletedOperationDescriptor PrivateBetaPersistentOperationStore::describe(
    const std::filesystem::path& directory, const PrivateBetaAnalysisManifest& manifest) const {
    PrivateBetaCompletedOperationDescriptor descriptor;
    descriptor.directory = directory;
    descriptor.manifestFile = directory / manifestName;
    descriptor.chunkFiles.reserve(manifest.chunks().size());
    for (const auto& chunk : manifest.chunks()) {
        auto file = directory / chunkFileName(chunk.sequence());
        requireOwnerOnlyFile(file);
        descriptor.chunkFiles.push_back(std::move(file));
    }
    if (manifest.recordingRecord()) {
        auto file = directory / recordingRecordName;
        requireOwnerOnlyFile(file);
        descriptor.recordingRecordFile = std::move(file);
    }
    const auto& request = manifest.request();
    descriptor.requestID = request.requestID();
    descriptor.manifestSHA256 = manifest.manifestSHA256();
    descriptor.durationMilliseconds = request.durationMilliseconds();
    descriptor.expiresAt = request.expiresAt();
    descriptor.stage = request.stage();
    return descriptor;
}

PrivateBetaCompletedOperationDescriptor PrivateBetaPersistentOperationStore::completedDescriptor(
    const PrivateBetaAnalysisManifest& manifest) {
    MutexLock guard(lock_);
    const auto directory = operationDirectory(requestIDOf(manifest), false);
    // Only checks that a manifest file stands there. describe takes every path and field from the
    // given manifest.
    requireOwnerOnlyFile(directory / manifestName);
    return describe(directory, manifest);
}

PrivateBetaAnalysisManifest PrivateBetaPersistentOperationStore::readManifest(
    const std::filesystem::path& directory, std::string_view requestID,
    std::string_view manifestSHA256, std::chrono::system_clock::time_point now) const {
    const auto file = directory / manifestName;
    requireOwnerOnlyFile(file);
    // The manifest is read up to the size limit and built at now. The identifier and digest
    // comparison then refuses a stored manifest naming another request or digest.
    const Json object = decodeObject(readLimited(file, maximumManifestBytes));
    PrivateBetaAnalysisManifest manifest(object, now);
    require(requestIDOf(manifest) == requestID && manifest.manifestSHA256() == manifestSHA256);
    return manifest;
}

PrivateBetaCompletedOperationDescriptor PrivateBetaPersistentOperationStore::completedDescriptor(
    std::string_view requestID, std::string_view manifestSHA256,
    std::chrono::system_clock::time_point now) {
    MutexLock guard(lock_);
    // Both strings are checked for form before requestID becomes part of a path.
    require(isRequestID(requestID) && isDigestText(manifestSHA256));
    const auto directory = operationDirectory(std::string(requestID), false);
    const auto manifest = readManifest(directory, requestID, manifestSHA256, now);
    return describe(directory, manifest);
}

PrivateBetaOperationalTrust PrivateBetaPersistentOperationStore::loadOperationalTrust(
    const PrivateBetaCompletedOperationDescriptor& descriptor,
    std::chrono::system_clock::time_point now) {
    MutexLock guard(lock_);
    // Paths come from the descriptor, so the folder and trust file are checked again.
    requireOwnerOnlyFolder(descriptor.directory);
    const auto trustFile = descriptor.directory / trustName;
    requireOwnerOnlyFile(trustFile);
    const PrivateBetaOperationalTrust trust(decodeObject(readLimited(trustFile, maximumTrustBytes)),
                                            now);
    const PrivateBetaAnalysisManifest manifest(
        decodeObject(readLimited(descriptor.manifestFile, maximumManifestBytes)), now);
    // The manifest is reread from disk and must match the descriptor before the trust admits its
    // request at now.
    require(requestIDOf(manifest) == descriptor.requestID &&
            manifest.manifestSHA256() == descriptor.manifestSHA256);
    trust.admit(manifest.request(), now);
    return trust;
}

// A shared hold that cannot be had at once fails. The hold stays in force after the store's mutex
// is released, until end() or destruction.
PrivateBetaOperationHold PrivateBetaPersistentOperationStore::hold(std::string_view requestID) {
    MutexLock guard(lock_);
    require(isRequestID(requestID));
    const auto directory = root_ / std::string(requestID);
    requireOwnerOnlyFolder(directory);
    return PrivateBetaOperationHold(directory, false);
}

PrivateBetaEncryptedRecordingRecord PrivateBetaPersistentOperationStore::recordingRecord(
    const PrivateBetaCompletedOperationDescriptor& descriptor,
    const PrivateBetaAnalysisManifest& manifest) {
    // Fails when the manifest behind the descriptor declared no recording record.
    require(descriptor.recordingRecordFile.has_value());
    const Json object =
        decodeObject(readLimited(*descriptor.recordingRecordFile, maximumRecordingRecordBytes));
    return PrivateBetaEncryptedRecordingRecord(object, manifest);
}

PrivateBetaOperationRequest PrivateBetaPersistentOperationStore::storedRequest(
    std::string_view manifestBytes, std::string_view folderName) {
    // The size is checked before decoding.
    require(manifestBytes.size() <= maximumManifestBytes);
    const Json object = decodeObject(manifestBytes);
    const Json* request = member(object, "request");
    require(request != nullptr && request->is_object());
    PrivateBetaOperationRequest stored(*request);
    // The request must name its folder: folder "abc" holding a manifest whose request is "xyz"
    // fails.
    require(stored.requestID() == folderName);
    return stored;
}

// Every failure, including a name that is not a request identifier, becomes nullopt rather than an
// exception.
std::optional<PrivateBetaOperationRequest> PrivateBetaPersistentOperationStore::readableRequest(
    const std::string& name) const {
    try {
        require(isRequestID(name));
        const auto directory = root_ / name;
        requireOwnerOnlyFolder(directory);
        const auto file = directory / manifestName;
        requireOwnerOnlyFile(file);
        return storedRequest(readLimited(file, maximumManifestBytes), name);
    } catch (const std::exception&) {
        return std::nullopt;  // left for a later sweep, or for a person to look at
    }
}

}  // namespace kavri
