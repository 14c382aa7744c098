/*
 * Runs one completed operation from the persistent store through to a sealed, signed result
 * record. process loads and cross-checks the manifest, and returns an already stored result if it
 * verifiably answers this operation. Otherwise it dispatches on the request stage to
 * transcription, speaker identification or a hook stage, then seals the plaintext answer and
 * admits it to the store. The request key is unwrapped from the manifest with a pair key derived
 * from the operational trust. It is opened only when a stage opens audio, and it is kept in the
 * per-run Call state, which record opening and sealing then require. openCopyName uses the same
 * key unwrapping on its own, outside a run.
 */
#include "backend/jobs/PrivateBetaOperationInferenceProcessor.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/FileSecurity.hpp"
#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/jobs/OperationStoreFiles.hpp"
#include "backend/jobs/PrivateBetaOutlineRequest.hpp"
#include "backend/jobs/SealedOperationAudio.hpp"
#include "backend/jobs/StoredResultUnreadable.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/ProvisionalTranscript.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaEncryptedResult.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "backend/protocol/PrivateBetaPairWrappingContext.hpp"
#include "backend/protocol/PrivateBetaResultCryptographicContext.hpp"
#include "backend/recordings/PrivateBetaRecordingCopyReceipt.hpp"
#include "logging/KavriLog.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/text/Base64.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

using Clock = std::chrono::system_clock;
using Crypto = PrivateBetaOperationCrypto;

// Turns every failed check in this file into the same invalidValue error.
void require(bool condition) {
    if (!condition) throw PrivateBetaOperationError::invalidValue();
}

// Views the text's bytes without copying them, so the span is valid only while the text lives.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using operationstore::isPresent;

// A manifest file that cannot be read within maximumManifestBytes, or that does not decode to a
// JSON object, is refused. The manifest must also name the descriptor's request ID, have its
// digest, and list exactly as many chunks as the descriptor has chunk files.
PrivateBetaAnalysisManifest loadManifest(const PrivateBetaCompletedOperationDescriptor& descriptor,
                                         Clock::time_point now) {
    const auto bytes = WholeFile::readSized(
        descriptor.manifestFile, PrivateBetaPersistentOperationStore::maximumManifestBytes);
    require(bytes.has_value());
    const Json json = StrictOperationJSON::decode(*bytes);
    require(json.is_object());
    PrivateBetaAnalysisManifest manifest(json, now);
    require(manifest.request().requestID() == descriptor.requestID &&
            manifest.manifestSHA256() == descriptor.manifestSHA256 &&
            manifest.chunks().size() == descriptor.chunkFiles.size());
    return manifest;
}

// The ciphertext digest of the one result the store let this request be sealed with; none when
// no tombstone can be read.
std::optional<std::string> tombstoneDigest(
    const PrivateBetaCompletedOperationDescriptor& descriptor) {
    // The tombstone lives beside the operation folders: <store
    // root>/<finishedFolderName>/<requestID>, where the store root is the operation folder's
    // parent.
    const auto file = descriptor.directory.parent_path() /
                      PrivateBetaPersistentOperationStore::finishedFolderName /
                      descriptor.requestID;
    if (!isPresent(file)) return std::nullopt;
    const auto bytes =
        WholeFile::readSized(file, PrivateBetaPersistentOperationStore::maximumTombstoneBytes);
    if (!bytes) return std::nullopt;
    try {
        const Json json = StrictOperationJSON::decode(*bytes);
        // Only a string-valued resultCiphertextSha256 counts. Any other shape falls through to no
        // digest.
        if (json.is_object() && json.contains("resultCiphertextSha256") &&
            json["resultCiphertextSha256"].is_string()) {
            return json["resultCiphertextSha256"].get<std::string>();
        }
    } catch (const std::exception&) {
        // An unreadable tombstone vouches for no result.
    }
    return std::nullopt;
}

// Whether a stored record is this operation's own answer: bound to the request, the manifest
// and the pairing as a fresh sealing would bind it, and the one result the tombstone names.
bool answersOperation(const PrivateBetaEncryptedResult& result,
                      const PrivateBetaAnalysisManifest& manifest,
                      const PrivateBetaCompletedOperationDescriptor& descriptor) {
    const auto& request = manifest.request();
    if (result.requestID() != request.requestID() ||
        result.manifestSHA256() != manifest.manifestSHA256()) {
        return false;
    }
    // Sender and recipient key IDs are swapped relative to the request, because the result travels
    // back to the request's sender. The nonce must be the one derived from the manifest digest,
    // and both timestamps must fall within the request's lifetime.
    const bool bound = result.pairingTranscriptSHA256() == request.pairingTranscriptSHA256() &&
                       result.senderDeviceKeyID() == request.recipientDeviceKeyID() &&
                       result.recipientDeviceKeyID() == request.senderDeviceKeyID() &&
                       result.clientTLSKeySHA256() == request.clientTLSKeySHA256() &&
                       result.serverTLSKeySHA256() == request.serverTLSKeySHA256() &&
                       result.nonce() == Crypto::resultNonce(manifest.manifestSHA256()) &&
                       result.createdAt() >= request.createdAt() &&
                       result.createdAt() <= request.expiresAt() &&
                       result.expiresAt() <= request.expiresAt();
    // With no readable tombstone, the std::nullopt never equals a digest string, so such a result
    // is never accepted.
    return bound && tombstoneDigest(descriptor) == result.ciphertextSHA256();
}

// No result file means none is stored. A file that is present but too large, not a JSON object, or
// not this operation's answer throws StoredResultUnreadable, and process then does not run the
// stage.
std::optional<PrivateBetaWorkerResultDescriptor> existingResult(
    const PrivateBetaCompletedOperationDescriptor& descriptor,
    const PrivateBetaAnalysisManifest& manifest, Clock::time_point now) {
    const auto file = descriptor.directory / PrivateBetaOperationInferenceProcessor::resultFileName;
    if (!isPresent(file)) return std::nullopt;
    const auto bytes =
        WholeFile::readSized(file, PrivateBetaPersistentOperationStore::maximumResultBytes);
    if (!bytes) {
        throw StoredResultUnreadable::notAResultRecord(
            static_cast<std::int64_t>(std::filesystem::file_size(file)));
    }
    const Json json = StrictOperationJSON::decode(*bytes);
    if (!json.is_object()) {
        throw StoredResultUnreadable::notAResultRecord(static_cast<std::int64_t>(bytes->size()));
    }
    const PrivateBetaEncryptedResult result(json, now);
    if (!answersOperation(result, manifest, descriptor)) {
        throw StoredResultUnreadable::anotherOperation();
    }
    return PrivateBetaWorkerResultDescriptor{file, result.requestID(), result.manifestSHA256(),
                                             result.ciphertextSHA256()};
}

// A fetched chunk seals to the same bytes every time, so a chunk placed by an earlier run of
// the job (or by another writer) is kept when its bytes are these; the file is placed complete
// and owner-only, never half-written.
void placeFetchedChunk(const std::filesystem::path& file, std::span<const std::uint8_t> sealed) {
    const std::string_view bytes(reinterpret_cast<const char*>(sealed.data()), sealed.size());
    // placeOwnerOnlyOnce returning true means this call placed the file. If the file was already
    // present, or placing did not happen, the existing file's bytes must equal the new sealing or
    // the step is refused.
    if (!isPresent(file) && FileSecurity::placeOwnerOnlyOnce(bytes, file)) return;
    const auto stored = WholeFile::readSized(file, bytes.size());
    require(stored.has_value() && *stored == bytes);
}

// Any other stage, including plain identifySpeakers, runs the core pass.
SpeakerPass speakerPassOf(PrivateBetaOperationStage stage) {
    switch (stage) {
        case PrivateBetaOperationStage::identifySpeakersRefined:
            return SpeakerPass::refined;
        case PrivateBetaOperationStage::identifySpeakersNoiseRemoved:
            return SpeakerPass::noiseRemoved;
        default:
            return SpeakerPass::core;
    }
}

PrivateBetaSealedLines sealLines(const ProvisionalTranscript& transcript,
                                 const PrivateBetaOperationRequest& request,
                                 const SecretBytes& key) {
    // Eight fresh random bytes give each sealing its own nonce. Progress resends the growing set
    // of lines many times under the same request key.
    const auto random = secureRandomBytes(8);
    const auto nonce = Crypto::provisionalLinesNonce(random);
    const std::string plaintext = JsonWriter::platformStyle(transcript.json());
    // The AAD binds the sealed lines to the request and to how far the transcription had
    // completed.
    const auto aad = Crypto::provisionalLinesAAD(request, transcript.completed());
    auto ciphertext = Crypto::sealCiphertextThenTag(bytesOf(plaintext), key.span(), nonce, aad);
    return PrivateBetaSealedLines(transcript.completed(), nonce, std::move(ciphertext));
}

// Builds the result record in the shape answersOperation checks. The device key IDs are swapped
// relative to the request, and the AAD and ciphertext are recorded as SHA-256 hex digests next to
// the base64 ciphertext.
Json resultRecord(const PrivateBetaAnalysisManifest& manifest,
                  const PrivateBetaResultCryptographicContext& context,
                  const PrivateBetaOperationNonce& nonce, std::span<const std::uint8_t> aad,
                  std::span<const std::uint8_t> ciphertext,
                  std::span<const std::uint8_t> signature) {
    const auto& request = manifest.request();
    Json object = Json::object();
    object["version"] = "kavri.private-beta-operation.v1";
    object["frameType"] = "result";
    object["requestId"] = request.requestID();
    object["manifestSha256"] = manifest.manifestSHA256();
    object["pairingTranscriptSha256"] = request.pairingTranscriptSHA256();
    object["senderDeviceKeyId"] = request.recipientDeviceKeyID();
    object["recipientDeviceKeyId"] = request.senderDeviceKeyID();
    object["senderRole"] = "desktop_companion";
    object["recipientRole"] = "mobile";
    object["clientTlsKeySha256"] = request.clientTLSKeySHA256();
    object["serverTlsKeySha256"] = request.serverTLSKeySHA256();
    object["operationalAlpn"] = "kavri-companion/1";
    object["applicationAeadProfile"] = "aes-256-gcm-v1";
    object["nonce"] = base64Encode(nonce);
    object["aeadAadSha256"] = operationrecord::sha256Hex(aad);
    object["ciphertext"] = base64Encode(ciphertext);
    object["ciphertextSha256"] = operationrecord::sha256Hex(ciphertext);
    object["recordSignature"] = base64Encode(signature);
    object["createdAtUtc"] = PrivateBetaOperationUTC::string(context.createdAt());
    object["expiresAtUtc"] = PrivateBetaOperationUTC::string(context.expiresAt());
    return object;
}

}  // namespace

// Per-run state for process. Its reference members point at process's arguments, so a Call must
// not outlive that call.
struct PrivateBetaOperationInferenceProcessor::Call {
    const PrivateBetaCompletedOperationDescriptor& descriptor;
    const PrivateBetaOperationalTrust& trust;
    Clock::time_point now;
    PrivateBetaAnalysisManifest manifest;
    UtcMilliseconds createdAt;
    const std::shared_ptr<TranscriptionCancellation>& cancellation;
    const EngineProgressCallback& progress;
    const LinesCallback& lines;
    // The request key of the audio opened last; empty until the first opening.
    std::optional<SecretBytes> requestKey;
};

// A null pair-key deriver or record signer is refused with invalidValue at construction.
PrivateBetaOperationInferenceProcessor::PrivateBetaOperationInferenceProcessor(
    std::shared_ptr<const PrivateBetaPairKeyDeriving> pairKeyDeriver, LocalStageRunner stages,
    std::shared_ptr<const PrivateBetaRecordSigning> recordSigner, PrivateBetaOperationHooks hooks)
    : pairKeyDeriver_(std::move(pairKeyDeriver)),
      stages_(std::move(stages)),
      recordSigner_(std::move(recordSigner)),
      hooks_(std::move(hooks)) {
    require(pairKeyDeriver_ != nullptr && recordSigner_ != nullptr);
}

// Without a speaker engine, the runner is given an empty set of speaker stage engines.
PrivateBetaOperationInferenceProcessor::PrivateBetaOperationInferenceProcessor(
    std::shared_ptr<const PrivateBetaPairKeyDeriving> pairKeyDeriver,
    EngineRegistry<TranscriptionEngine> engines, ActiveBackendStore activeBackend,
    std::shared_ptr<const PrivateBetaRecordSigning> recordSigner,
    const std::shared_ptr<SpeakerIdentificationEngine>& speakerEngine,
    PrivateBetaOperationHooks hooks)
    : PrivateBetaOperationInferenceProcessor(
          std::move(pairKeyDeriver),
          speakerEngine
              ? LocalStageRunner(std::move(engines), std::move(activeBackend), speakerEngine,
                                 std::nullopt)
              : LocalStageRunner(std::move(engines), std::move(activeBackend),
                                 std::optional<StageEngines<SpeakerIdentificationEngine>>{},
                                 std::nullopt),
          std::move(recordSigner), std::move(hooks)) {}

// The request is admitted against the trust before any key is derived. The pair key comes from the
// mobile key-agreement public key bound to the session, transcript and both device key IDs. It
// unwraps the manifest's request key under the request's AAD, which must yield exactly keyBytes.
SecretBytes PrivateBetaOperationInferenceProcessor::openRequestKey(
    const PrivateBetaAnalysisManifest& manifest, const PrivateBetaOperationalTrust& trust,
    const PrivateBetaPairKeyDeriving& pairKeyDeriver, Clock::time_point now) {
    const auto& request = manifest.request();
    trust.admit(request, now);
    const PrivateBetaPairWrappingContext context(trust.sessionID(), trust.transcriptSHA256(),
                                                 trust.mobileDeviceKeyID(),
                                                 trust.desktopDeviceKeyID());
    SecretBytes pairKey =
        pairKeyDeriver.derivePairWrappingKey(trust.mobileKeyAgreementPublicKey(), context);
    const auto aad = Crypto::requestKeyWrapAAD(request);
    SecretBytes requestKey = Crypto::openCiphertextThenTag(
        manifest.wrappedRequestKey(), pairKey.span(), manifest.keyWrapNonce(), aad);
    require(requestKey.size() == Crypto::keyBytes);
    return requestKey;
}

void PrivateBetaOperationInferenceProcessor::openAudio(Call& call) const {
    // Every opening derives the key again and replaces any earlier one in the Call.
    call.requestKey = openRequestKey(call.manifest, call.trust, *pairKeyDeriver_, call.now);
}

PrivateBetaWorkerResultDescriptor PrivateBetaOperationInferenceProcessor::process(
    const PrivateBetaCompletedOperationDescriptor& descriptor,
    const PrivateBetaOperationalTrust& trust, Clock::time_point now,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress, const LinesCallback& lines) const {
    // One canonical instant is used for every time check in this run: manifest, stored result,
    // reply time and sealing.
    const Clock::time_point cut = PrivateBetaOperationUTC::canonical(now);
    PrivateBetaAnalysisManifest manifest = loadManifest(descriptor, cut);
    // A stored result that verifiably answers this operation is returned as it is, without running
    // the stage again.
    if (auto stored = existingResult(descriptor, manifest, cut)) return *stored;
    // Computed once, so every stage's answer and the sealed record carry the same creation time.
    const UtcMilliseconds createdAt =
        PrivateBetaOperationUTC::reply(cut, manifest.request().createdAt());
    Call call{descriptor,   trust,    cut,   std::move(manifest), createdAt,
              cancellation, progress, lines, std::nullopt};
    const std::string plaintext = runStage(call);
    // A stage that never opened audio leaves no key, and seal dereferences the key, so such a run
    // is refused here.
    require(call.requestKey.has_value());
    return seal(call, plaintext);
}

// Transcription and the three speaker passes run local engines. Every other stage goes to the
// hooks.
std::string PrivateBetaOperationInferenceProcessor::runStage(Call& call) const {
    const auto stage = call.manifest.request().stage();
    switch (stage) {
        case PrivateBetaOperationStage::transcribe:
            return transcribe(call);
        case PrivateBetaOperationStage::identifySpeakers:
        case PrivateBetaOperationStage::identifySpeakersRefined:
        case PrivateBetaOperationStage::identifySpeakersNoiseRemoved:
            return identifySpeakers(call);
        default:
            return hookStage(call);
    }
}

std::string PrivateBetaOperationInferenceProcessor::transcribe(Call& call) const {
    const auto& request = call.manifest.request();
    ProvisionalTranscript gathered;
    // Each progress report is merged into the gathered transcript. Lines are sealed and sent only
    // once the audio, and with it the key, has been opened. A report that leaves no lines after
    // some were gathered is still sent. A failure to seal only skips that send.
    const EngineProgressCallback handler = [&](const EngineProgress& report) {
        const bool gatheredBefore = !gathered.segments().empty();
        gathered.record(report);
        std::string outcome = "no key to seal them";
        if (call.requestKey) {
            outcome = "none sent";
            if (gatheredBefore || !gathered.segments().empty()) {
                std::optional<PrivateBetaSealedLines> sealed;
                try {
                    sealed = sealLines(gathered, request, *call.requestKey);
                } catch (const std::exception&) {
                    // Lines that cannot be sealed are not sent; the transcription goes on.
                }
                if (sealed && call.lines) {
                    call.lines(*sealed);
                    outcome = "sent";
                }
            }
        }
        KavriLog::debug("inference", "transcription step " + std::to_string(report.completed()) +
                                         " of " + std::to_string(report.total()) + ": " +
                                         std::to_string(gathered.segments().size()) + " lines, " +
                                         outcome);
        if (call.progress) call.progress(report);
    };
    // The runner asks for audio through this factory. The request key is opened at that moment,
    // and the audio source decrypts the chunks with it.
    const auto result = stages_.transcribe(
        request.requestedLanguage(), request.durationMilliseconds(), std::nullopt,
        call.cancellation, handler, [&]() -> std::unique_ptr<StageAudioSource> {
            openAudio(call);
            return std::make_unique<SealedOperationAudio>(*call.requestKey, call.descriptor,
                                                          call.manifest);
        });
    return resultPlaintext(call.manifest, result, call.createdAt);
}

std::string PrivateBetaOperationInferenceProcessor::identifySpeakers(Call& call) const {
    const auto& request = call.manifest.request();
    const auto result = stages_.identifySpeakers(
        request.durationMilliseconds(), std::nullopt, speakerPassOf(request.stage()),
        call.cancellation, call.progress, [&]() -> std::unique_ptr<StageAudioSource> {
            openAudio(call);
            return std::make_unique<SealedOperationAudio>(*call.requestKey, call.descriptor,
                                                          call.manifest);
        });
    return speakerResultPlaintext(call.manifest, result, call.createdAt);
}

std::string PrivateBetaOperationInferenceProcessor::hookStage(Call& call) const {
    const auto stage = call.manifest.request().stage();
    // Reports whether the hook that serves this stage was supplied. Stages without a hook case
    // count as absent.
    const bool present = [&] {
        switch (stage) {
            case PrivateBetaOperationStage::copyRecording:
                return static_cast<bool>(hooks_.copyRecording);
            case PrivateBetaOperationStage::updateRecording:
                return static_cast<bool>(hooks_.updateRecording);
            case PrivateBetaOperationStage::deleteRecording:
                return static_cast<bool>(hooks_.deleteRecording);
            case PrivateBetaOperationStage::pullChanges:
                return static_cast<bool>(hooks_.pullChanges);
            case PrivateBetaOperationStage::fetchRecording:
                return static_cast<bool>(hooks_.fetchRecording);
            case PrivateBetaOperationStage::writeOutline:
                return static_cast<bool>(hooks_.writeOutline);
            case PrivateBetaOperationStage::problemReport:
                return static_cast<bool>(hooks_.problemReport);
            default:
                return false;
        }
    }();
    if (!present) {
        // A problem report with no hook answers as backend-unavailable. Any other stage without a
        // hook is invalidValue.
        if (stage == PrivateBetaOperationStage::problemReport) {
            throw CompanionBackendError::backendUnavailable();
        }
        throw PrivateBetaOperationError::invalidValue();
    }
    // The key is opened for every hook stage, including delete and problem report, which read no
    // record, because seal needs it.
    openAudio(call);
    return answerHookStage(call);
}

std::string PrivateBetaOperationInferenceProcessor::answerHookStage(Call& call) const {
    const auto& manifest = call.manifest;
    const auto& request = manifest.request();
    const Clock::time_point createdAt = call.createdAt;
    switch (request.stage()) {
        case PrivateBetaOperationStage::copyRecording: {
            // The decrypted recording record is parsed against the request. The receipt then names
            // that record, while a delete's receipt carries none.
            const PrivateBetaRecordingRecord record(openRecord(call).span(), request);
            SealedOperationAudio audio(*call.requestKey, call.descriptor, manifest);
            hooks_.copyRecording(record, audio);
            return PrivateBetaRecordingCopyReceipt(manifest, &record, createdAt).plaintext();
        }
        case PrivateBetaOperationStage::updateRecording: {
            const PrivateBetaRecordingRecord record(openRecord(call).span(), request);
            hooks_.updateRecording(record);
            return PrivateBetaRecordingCopyReceipt(manifest, &record, createdAt).plaintext();
        }
        case PrivateBetaOperationStage::deleteRecording:
            hooks_.deleteRecording(request.recordingID());
            return PrivateBetaRecordingCopyReceipt(manifest, nullptr, createdAt).plaintext();
        case PrivateBetaOperationStage::pullChanges: {
            const PrivateBetaRecordingPull pull(openRecord(call).span(), request);
            auto answer = hooks_.pullChanges(pull);
            return PrivateBetaRecordingChanges(
                       manifest, std::move(answer.backendName), std::move(answer.outboxID),
                       std::move(answer.changes), answer.complete,
                       std::move(answer.backendRecordings), answer.proposalsDecidedThrough,
                       std::move(answer.proposalReviews), std::move(answer.computerState),
                       std::move(answer.openRouter), std::move(answer.personSettings),
                       std::move(answer.outputFormats), createdAt)
                .plaintext();
        }
        case PrivateBetaOperationStage::fetchRecording:
            return fetchRecording(call);
        case PrivateBetaOperationStage::writeOutline: {
            const SecretBytes opened = openRecord(call);
            const PrivateBetaOutlineRequest notes(
                std::string_view(reinterpret_cast<const char*>(opened.data()), opened.size()),
                request);
            const auto written =
                hooks_.writeOutline(request.recordingID(), notes.run(), call.cancellation);
            // The written outline must carry the format ID and prompt digest of the run that was
            // asked for, or the answer is refused.
            require(written.format == notes.run().formatID() &&
                    written.promptSHA256 == notes.run().promptSHA256());
            return outlineResultPlaintext(manifest, written, createdAt);
        }
        case PrivateBetaOperationStage::problemReport:
            return hooks_.problemReport(manifest, createdAt).plaintext();
        default:
            throw PrivateBetaOperationError::invalidValue();
    }
}

// Opens the operation's sealed recording record with the request key, the store's record nonce and
// an AAD bound to the request. It needs the key to have been opened first.
SecretBytes PrivateBetaOperationInferenceProcessor::openRecord(const Call& call) const {
    require(call.requestKey.has_value());
    const auto record =
        PrivateBetaPersistentOperationStore::recordingRecord(call.descriptor, call.manifest);
    const auto& request = call.manifest.request();
    return Crypto::openCiphertextThenTag(record.ciphertext(), call.requestKey->span(),
                                         Crypto::recordingRecordNonce(),
                                         Crypto::recordingRecordAAD(request));
}

std::string PrivateBetaOperationInferenceProcessor::fetchRecording(Call& call) const {
    const auto& manifest = call.manifest;
    const auto& request = manifest.request();
    const PrivateBetaRecordingFetch fetch(openRecord(call).span(), request);
    auto part = hooks_.fetchRecording(request.recordingID(), fetch);
    // The hook answers either with the whole record, returned as it is, or with a range of chunks
    // that must be sealed into the operation folder.
    if (auto* record = std::get_if<PrivateBetaRecordingFetchPart::Record>(&part.value)) {
        return PrivateBetaRecordingFetched(manifest, std::nullopt, std::move(record->bytes),
                                           std::move(record->chunks), {}, call.createdAt)
            .plaintext();
    }
    const auto& chunks = std::get<PrivateBetaRecordingFetchPart::Chunks>(part.value);
    // The chunk range must start at the first chunk the fetch asked for.
    require(call.requestKey.has_value() && fetch.firstChunk().has_value() &&
            *fetch.firstChunk() == chunks.sequences.start);
    std::vector<PrivateBetaFetchedChunkSeal> seals;
    // The range is half-open: start 3 and end 6 seal chunks 3, 4 and 5. Cancellation is checked
    // before each chunk, so chunks already placed stay on disk.
    for (std::int64_t sequence = chunks.sequences.start; sequence < chunks.sequences.end;
         ++sequence) {
        if (call.cancellation && call.cancellation->isCancelled()) {
            throw CompanionBackendError::inferenceCancelled();
        }
        const auto pcm = chunks.read(sequence);
        const auto sealed =
            privateBetaSealFetchedChunk(pcm, sequence, request, call.requestKey->span());
        placeFetchedChunk(call.descriptor.directory /
                              PrivateBetaPersistentOperationStore::fetchedChunkFileName(sequence),
                          sealed);
        // The answer lists each chunk's sequence with the SHA-256 hex of its sealed bytes.
        seals.emplace_back(sequence, operationrecord::sha256Hex(sealed));
    }
    return PrivateBetaRecordingFetched(manifest, fetch.firstChunk(), std::nullopt, std::nullopt,
                                       std::move(seals), call.createdAt)
        .plaintext();
}

PrivateBetaWorkerResultDescriptor PrivateBetaOperationInferenceProcessor::seal(
    const Call& call, const std::string& plaintext) const {
    const auto& manifest = call.manifest;
    const auto& request = manifest.request();
    const UtcMilliseconds expiresAt = request.expiresAt();
    // The reply time must lie inside the request's lifetime and strictly before its expiry.
    require(call.createdAt >= request.createdAt() && call.createdAt <= expiresAt &&
            expiresAt > call.createdAt);
    const PrivateBetaResultCryptographicContext context(request, manifest.manifestSHA256(),
                                                        call.createdAt, expiresAt);
    // The nonce depends only on the manifest digest, so any sealing for this operation uses the
    // same nonce. answersOperation checks exactly this value.
    const auto nonce = Crypto::resultNonce(manifest.manifestSHA256());
    const auto aad = Crypto::resultAAD(context);
    const auto ciphertext =
        Crypto::sealCiphertextThenTag(bytesOf(plaintext), call.requestKey->span(), nonce, aad);
    // The signature message is taken from a complete record that carries a 64-byte filler as its
    // signature. The final record is then rebuilt with the real signature in that field.
    const std::vector<std::uint8_t> placeholder(64, 0x01);
    const PrivateBetaEncryptedResult placeholderSigned(
        resultRecord(manifest, context, nonce, aad, ciphertext, placeholder), call.createdAt);
    const auto signature =
        recordSigner_->sign(Crypto::resultRecordSignatureMessage(placeholderSigned));
    const PrivateBetaEncryptedResult result(
        resultRecord(manifest, context, nonce, aad, ciphertext, signature), call.createdAt);
    // The store places the request's tombstone before the result, and refuses a result whose
    // tombstone names another ciphertext while that one is in place: no two answers of a request
    // key ever leave the computer (one that never reached the disk never left it).
    PrivateBetaPersistentOperationStore store(call.descriptor.directory.parent_path());
    store.admitEncryptedResult(result, manifest);
    // The returned path is where the store placed the result, and it is the same file
    // existingResult reads on a later run.
    return PrivateBetaWorkerResultDescriptor{call.descriptor.directory / resultFileName,
                                             result.requestID(), result.manifestSHA256(),
                                             result.ciphertextSHA256()};
}

// Opens a copy's file name outside a run. It is only accepted for copyRecording requests with a
// copy-name nonce. The AAD binds the chunk sequence, so a name sealed for one sequence does not
// open for another.
std::string PrivateBetaOperationInferenceProcessor::openCopyName(
    const PrivateBetaAnalysisManifest& manifest, const PrivateBetaOperationalTrust& trust,
    const PrivateBetaPairKeyDeriving& pairKeyDeriver, std::int64_t sequence,
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext,
    Clock::time_point now) {
    const auto& request = manifest.request();
    require(request.stage() == PrivateBetaOperationStage::copyRecording &&
            Crypto::isCopyNameNonce(nonce));
    const SecretBytes requestKey =
        openRequestKey(manifest, trust, pairKeyDeriver, PrivateBetaOperationUTC::canonical(now));
    const auto aad = Crypto::copyNameAAD(request, sequence);
    const SecretBytes opened =
        Crypto::openCiphertextThenTag(ciphertext, requestKey.span(), nonce, aad);
    std::string name(reinterpret_cast<const char*>(opened.data()), opened.size());
    // The name must be valid UTF-8, non-empty, and pass PrivateBetaRecordingRecord::admittedText
    // with a limit of 80.
    require(utf8::isValid(name) && !name.empty() &&
            PrivateBetaRecordingRecord::admittedText(name, 80));
    return name;
}

}  // namespace kavri
