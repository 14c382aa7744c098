// The operation store's queries, the import acknowledgement and every removal.

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/jobs/OperationStoreFiles.hpp"
#include "backend/jobs/OperationTombstone.hpp"
#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/FolderTree.hpp"

namespace kavri {

using namespace operationstore;

namespace {

constexpr std::string_view fetchedSuffix = ".fetched.sealed";

// The sequence a fetched chunk's file name carries: the name written back from its number must
// be the name itself, so "01" or "+1" are no fetched chunks.
std::optional<std::int64_t> fetchedSequence(const std::string& name) {
    if (name.size() <= fetchedSuffix.size() || !name.ends_with(fetchedSuffix)) return std::nullopt;
    const std::string_view number(name.data(), name.size() - fetchedSuffix.size());
    std::int64_t sequence = 0;
    const auto [end, failure] =
        std::from_chars(number.data(), number.data() + number.size(), sequence);
    if (failure != std::errc() || end != number.data() + number.size()) return std::nullopt;
    if (PrivateBetaPersistentOperationStore::fetchedChunkFileName(sequence) != name) {
        return std::nullopt;
    }
    return sequence;
}

void keepEarliest(std::optional<UtcMilliseconds>& earliest, UtcMilliseconds candidate) {
    if (!earliest || candidate < *earliest) earliest = candidate;
}

// Deletes the folder unless another holder keeps it.
void removeUnlessHeld(const std::filesystem::path& directory) noexcept {
    try {
        PrivateBetaOperationHold removal(directory, true);
        try {
            FolderTree::remove(directory);
        } catch (const std::exception&) {
            // Left for the next sweep.
        }
        removal.end();
    } catch (const std::exception&) {
        // Held by a job, or its lock file cannot be opened: it stays.
    }
}

// The folder an acknowledged operation is renamed to while it is deleted: hidden, and no
// request identifier, so no query or admission finds it.
std::string asideName(const std::string& requestID) {
    return "." + requestID + ".removing";
}

bool isAsideName(const std::string& name) {
    constexpr std::string_view suffix = ".removing";
    return name.size() == 1 + 32 + suffix.size() && name.starts_with('.') &&
           name.ends_with(suffix) && isRequestID(std::string_view(name).substr(1, 32));
}

void removeQuietly(const std::filesystem::path& directory) noexcept {
    try {
        FolderTree::remove(directory);
    } catch (const std::exception&) {
        // Tried again at the next launch.
    }
}

// Deletes an acknowledged operation's folder, renamed aside in one step first: a removal ended
// by a kill leaves either the whole operation or a folder that no query finds, and the next
// launch deletes either.
void removeAcknowledged(const std::filesystem::path& root, const std::string& requestID) {
    const auto aside = root / asideName(requestID);
    FolderTree::remove(aside);
    FolderTree::rename(root / requestID, aside);
    FolderTree::remove(aside);
}

// An answered operation that the phone has not acknowledged, kept across a new boot: its sealed
// result (flushed when it was placed), the fetched chunks it names, and the manifest and trust
// that its acknowledgement is admitted against stay; the phone's chunks and recording record,
// written without a flush and needed by no later step, go. Nothing is touched while a job
// holds it.
void keepAnswerOnly(const std::filesystem::path& directory) noexcept {
    try {
        PrivateBetaOperationHold removal(directory, true);
        for (const std::string& name : sortedEntryNames(directory)) {
            if (name.ends_with(".chunk.sealed") || name == recordingRecordName) {
                std::error_code ignored;
                std::filesystem::remove(directory / name, ignored);
            }
        }
        removal.end();
    } catch (const std::exception&) {
        // Held by a job, or it cannot be listed: it stays whole.
    }
}

// The expiry a tombstone records; none when it cannot be read.
std::optional<UtcMilliseconds> tombstoneExpiry(const std::filesystem::path& file) {
    try {
        if (const auto tombstone = OperationTombstone::read(file)) return tombstone->expiresAt;
    } catch (const std::exception&) {
        // Left for a person to look at.
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::int64_t> PrivateBetaPersistentOperationStore::missingSequences(
    const PrivateBetaAnalysisManifest& manifest) {
    MutexLock guard(lock_);
    const auto directory = operationDirectory(manifest.request().requestID(), false);
    std::vector<std::int64_t> missing;
    for (const auto& chunk : manifest.chunks()) {
        const auto file = directory / chunkFileName(chunk.sequence());
        if (!isPresent(file)) {
            missing.push_back(chunk.sequence());
        } else {
            requireOwnerOnlyFile(file);
        }
    }
    return missing;
}

std::optional<bool> PrivateBetaPersistentOperationStore::recordingRecordMissing(
    const PrivateBetaAnalysisManifest& manifest) {
    MutexLock guard(lock_);
    if (!manifest.recordingRecord()) return std::nullopt;
    const auto file =
        operationDirectory(manifest.request().requestID(), false) / recordingRecordName;
    if (!isPresent(file)) return true;
    requireOwnerOnlyFile(file);
    return false;
}

PrivateBetaPersistentOperationStore::AdmittedOperation
PrivateBetaPersistentOperationStore::admittedOperation(std::string_view requestID,
                                                       std::string_view manifestSHA256,
                                                       std::chrono::system_clock::time_point now) {
    MutexLock guard(lock_);
    require(isRequestID(requestID) && isDigestText(manifestSHA256));
    const auto directory = operationDirectory(std::string(requestID), false);
    auto manifest = readManifest(directory, requestID, manifestSHA256, now);
    const auto trustFile = directory / trustName;
    requireOwnerOnlyFile(trustFile);
    PrivateBetaOperationalTrust trust(decodeObject(readLimited(trustFile, maximumTrustBytes)), now);
    trust.admit(manifest.request(), now);
    return AdmittedOperation{std::move(manifest), std::move(trust)};
}

std::vector<PrivateBetaPersistentOperationStore::FetchedChunkFile>
PrivateBetaPersistentOperationStore::fetchedChunkFiles(std::string_view requestID) {
    MutexLock guard(lock_);
    require(isRequestID(requestID));
    const auto directory = operationDirectory(std::string(requestID), false);
    std::vector<FetchedChunkFile> fetched;
    for (const std::string& name : sortedEntryNames(directory)) {
        const auto sequence = fetchedSequence(name);
        if (!sequence) continue;
        auto file = directory / name;
        requireOwnerOnlyFile(file);
        fetched.push_back(FetchedChunkFile{*sequence, std::move(file)});
    }
    std::stable_sort(fetched.begin(), fetched.end(),
                     [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    return fetched;
}

std::optional<PrivateBetaEncryptedResult> PrivateBetaPersistentOperationStore::readResult(
    const std::filesystem::path& directory, std::string_view requestID,
    std::string_view manifestSHA256, std::chrono::system_clock::time_point now,
    bool absentAllowed) const {
    const auto file = directory / resultName;
    if (absentAllowed && !isPresent(file)) return std::nullopt;
    requireOwnerOnlyFile(file);
    PrivateBetaEncryptedResult result(decodeObject(readLimited(file, maximumResultBytes)), now);
    require(result.requestID() == requestID && result.manifestSHA256() == manifestSHA256);
    return result;
}

PrivateBetaEncryptedResult PrivateBetaPersistentOperationStore::loadEncryptedResult(
    std::string_view requestID, std::string_view manifestSHA256, std::string_view ciphertextSHA256,
    std::chrono::system_clock::time_point now) {
    MutexLock guard(lock_);
    require(isRequestID(requestID) && isDigestText(manifestSHA256) &&
            isDigestText(ciphertextSHA256));
    const auto directory = operationDirectory(std::string(requestID), false);
    auto result = readResult(directory, requestID, manifestSHA256, now, false);
    require(result->ciphertextSHA256() == ciphertextSHA256);
    markHandedOut(*result);
    return std::move(*result);
}

std::optional<PrivateBetaEncryptedResult>
PrivateBetaPersistentOperationStore::existingEncryptedResult(
    std::string_view requestID, std::string_view manifestSHA256,
    std::chrono::system_clock::time_point now) {
    MutexLock guard(lock_);
    require(isRequestID(requestID) && isDigestText(manifestSHA256));
    const auto directory = operationDirectory(std::string(requestID), false);
    auto result = readResult(directory, requestID, manifestSHA256, now, true);
    if (result) markHandedOut(*result);
    return result;
}

void PrivateBetaPersistentOperationStore::markHandedOut(
    const PrivateBetaEncryptedResult& result) const {
    // The sealing job marks its tombstone once the result is placed; a job killed in between
    // left that to whoever hands the result out first.
    markResultPlaced(result.requestID(), result.manifestSHA256(), result.ciphertextSHA256(), [&] {
        const auto request = readableRequest(result.requestID());
        require(request.has_value());
        return request->expiresAt();
    });
}

std::vector<PrivateBetaPersistentOperationStore::UnacknowledgedResult>
PrivateBetaPersistentOperationStore::unacknowledgedResults(
    std::chrono::system_clock::time_point now) {
    MutexLock guard(lock_);
    const UtcMilliseconds cut = PrivateBetaOperationUTC::canonical(now);
    std::vector<UnacknowledgedResult> waiting;
    for (const std::string& name : sortedEntryNames(root_)) {
        const auto directory = root_ / name;
        if (!isPresent(directory / resultName) || isPresent(directory / acknowledgementName)) {
            continue;
        }
        const auto request = readableRequest(name);
        if (!request || !(cut < request->expiresAt())) continue;
        waiting.push_back(UnacknowledgedResult{request->requestID(), request->stage(),
                                               request->recordingID(), request->expiresAt()});
    }
    return waiting;
}

bool PrivateBetaPersistentOperationStore::closedAfterSealing(
    std::string_view requestID, std::string_view manifestSHA256,
    std::string_view resultCiphertextSHA256) {
    MutexLock guard(lock_);
    if (!isRequestID(requestID) || isPresent(root_ / std::string(requestID))) return false;
    try {
        const auto tombstone = OperationTombstone::read(tombstoneFile(std::string(requestID)));
        return tombstone && tombstone->manifestSHA256 == manifestSHA256 &&
               tombstone->resultCiphertextSHA256 == resultCiphertextSHA256;
    } catch (const std::exception&) {
        return false;
    }
}

PrivateBetaPersistentOperationStore::StoredJob PrivateBetaPersistentOperationStore::storedJob(
    std::string_view requestID, std::chrono::system_clock::time_point now) noexcept {
    MutexLock guard(lock_);
    using Standing = StoredJob::Standing;
    try {
        if (!isRequestID(requestID)) return {};
        const std::string name(requestID);
        const auto directory = root_ / name;
        if (!isPresent(directory)) {
            return {resultMayHaveLeft(name) ? Standing::answered : Standing::none};
        }
        if (isPresent(directory / resultName)) return {Standing::answered};
        return storedOperation(directory, name, now);
    } catch (const std::exception&) {
        return {};  // no job runs an operation that cannot be read
    }
}

PrivateBetaPersistentOperationStore::StoredJob PrivateBetaPersistentOperationStore::storedOperation(
    const std::filesystem::path& directory, const std::string& requestID,
    std::chrono::system_clock::time_point now) const {
    requireOwnerOnlyFolder(directory);
    const auto file = directory / manifestName;
    requireOwnerOnlyFile(file);
    const PrivateBetaAnalysisManifest manifest(
        decodeObject(readLimited(file, maximumManifestBytes)), now);
    require(manifest.request().requestID() == requestID);
    const bool chunksHere = std::ranges::all_of(manifest.chunks(), [&](const auto& chunk) {
        return isPresent(directory / chunkFileName(chunk.sequence()));
    });
    const bool recordHere =
        !manifest.recordingRecord() || isPresent(directory / recordingRecordName);
    return {
        chunksHere && recordHere ? StoredJob::Standing::whole : StoredJob::Standing::handingOver,
        manifest.request().stage()};
}

PrivateBetaOperationAdmission PrivateBetaPersistentOperationStore::admitImportAcknowledgement(
    const PrivateBetaOperationImportAcknowledgement& acknowledgement,
    const PrivateBetaAnalysisManifest& manifest) {
    MutexLock guard(lock_);
    const auto& request = manifest.request();
    require(acknowledgement.requestID() == request.requestID() &&
            acknowledgement.manifestSHA256() == manifest.manifestSHA256());
    require(acknowledgement.importingDeviceKeyID() == request.senderDeviceKeyID());
    require(acknowledgement.importedAt() >= request.createdAt() &&
            acknowledgement.expiresAt() <= request.expiresAt());
    const auto directory = operationDirectory(request.requestID(), false);
    requireManifestProof(directory, manifest);
    // Only the result this computer sealed can be acknowledged, read as it stood at the import.
    const auto result = readResult(directory, request.requestID(), manifest.manifestSHA256(),
                                   acknowledgement.importedAt(), false);
    require(result->ciphertextSHA256() == acknowledgement.resultCiphertextSHA256());
    return admitDurable(recordJSON(acknowledgement.json()), directory / acknowledgementName,
                        unflushed);
}

void PrivateBetaPersistentOperationStore::removeAfterImportAcknowledgement(
    const PrivateBetaOperationImportAcknowledgement& acknowledgement,
    const PrivateBetaAnalysisManifest& manifest) {
    MutexLock guard(lock_);
    require(acknowledgement.requestID() == manifest.request().requestID() &&
            acknowledgement.manifestSHA256() == manifest.manifestSHA256());
    const auto directory = operationDirectory(manifest.request().requestID(), false);
    const auto file = directory / acknowledgementName;
    requireOwnerOnlyFile(file);
    const std::string expected = recordJSON(acknowledgement.json());
    require(readLimited(file, expected.size()) == expected);
    removeAcknowledged(root_, manifest.request().requestID());
}

void PrivateBetaPersistentOperationStore::removeWithdrawnOperation(
    std::string_view requestID) noexcept {
    MutexLock guard(lock_);
    if (!isRequestID(requestID)) return;
    try {
        removeUnlessHeld(root_ / std::string(requestID));
    } catch (const std::exception&) {
        // Never fails: only building the path can throw, for lack of memory.
    }
}

std::optional<UtcMilliseconds> PrivateBetaPersistentOperationStore::removeExpiredOperations(
    std::chrono::system_clock::time_point now) {
    MutexLock guard(lock_);
    const UtcMilliseconds cut = PrivateBetaOperationUTC::canonical(now);
    std::optional<UtcMilliseconds> earliest;
    for (const std::string& name : sortedEntryNames(root_)) {
        const auto request = readableRequest(name);
        if (!request) continue;
        if (cut < request->expiresAt()) {
            keepEarliest(earliest, request->expiresAt());
        } else {
            removeUnlessHeld(root_ / name);
        }
    }
    if (const auto tombstones = removeExpiredTombstones(cut)) keepEarliest(earliest, *tombstones);
    return earliest;
}

void PrivateBetaPersistentOperationStore::removeAbandonedTombstoneWrites() const noexcept {
    const auto finished = root_ / finishedFolderName;
    if (!isOwnerOnlyFolder(finished)) return;
    std::vector<std::string> names;
    try {
        names = sortedEntryNames(finished);
    } catch (const std::exception&) {
        return;  // tried again at the next launch
    }
    for (const std::string& name : names) {
        // A tombstone's temporary file, named after its request.
        const auto requestID = AtomicFileWriter::leftoverTarget(name);
        if (!requestID || !isRequestID(*requestID)) continue;
        try {
            // A tombstone is written by a job that holds its operation, or by this program's
            // store when it hands a result out, which it does not do yet.
            const auto directory = root_ / *requestID;
            std::optional<PrivateBetaOperationHold> unused;
            if (isPresent(directory)) unused.emplace(directory, true);
            AtomicFileWriter::removeLeftovers(finished / *requestID);
            if (unused) unused->end();
        } catch (const std::exception&) {
            // Held: tried again at the next launch.
        }
    }
}

std::optional<UtcMilliseconds> PrivateBetaPersistentOperationStore::removeExpiredTombstones(
    UtcMilliseconds now) const {
    const auto finished = root_ / finishedFolderName;
    std::optional<UtcMilliseconds> earliest;
    if (!isOwnerOnlyFolder(finished)) return earliest;
    std::vector<std::string> names;
    try {
        names = sortedEntryNames(finished);
    } catch (const std::exception&) {
        return earliest;  // tried again by the next sweep
    }
    for (const std::string& name : names) {
        if (!isRequestID(name)) continue;
        const auto file = finished / name;
        const auto expiresAt = tombstoneExpiry(file);
        if (!expiresAt) continue;
        if (now < *expiresAt) {
            keepEarliest(earliest, *expiresAt);
        } else {
            // The request's manifest no longer reads, so nothing can be sealed for it again.
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
    }
    return earliest;
}

void PrivateBetaPersistentOperationStore::removeOperationsWithoutManifest() {
    MutexLock guard(lock_);
    for (const std::string& name : sortedEntryNames(root_)) {
        const auto directory = root_ / name;
        if (isAsideName(name)) {
            removeQuietly(directory);  // a removal ended before it was done
            continue;
        }
        if (!isRequestID(name) || !isOwnerOnlyFolder(directory)) continue;
        if (!isPresent(directory / manifestName)) {
            removeQuietly(directory);
        } else if (isPresent(directory / acknowledgementName)) {
            // Acknowledged: its removal was ended before its first step, or never began.
            try {
                removeAcknowledged(root_, name);
            } catch (const std::exception&) {
                // Tried again at the next launch.
            }
        }
    }
    removeAbandonedTombstoneWrites();
}

void PrivateBetaPersistentOperationStore::removeUnheldOperations() {
    MutexLock guard(lock_);
    for (const std::string& name : sortedEntryNames(root_)) {
        if (!readableRequest(name)) continue;
        const auto directory = root_ / name;
        if (isPresent(directory / resultName) && !isPresent(directory / acknowledgementName)) {
            keepAnswerOnly(directory);
        } else {
            removeUnlessHeld(directory);
        }
    }
}

}  // namespace kavri
