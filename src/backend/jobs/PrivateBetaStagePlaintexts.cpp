/*
 * Builds the JSON plaintexts for three stage results: transcription, speaker identification and a
 * written outline. Each starts with shared members taken from the manifest and its request, then
 * adds its own stage members, and is serialised by the platform writer. Any result whose bytes
 * exceed PrivateBetaStagePlaintexts::maximumBytes is refused. The outline's text is parsed first
 * and must be a JSON object, so it is embedded as structured JSON rather than as a string.
 */
#include "backend/jobs/PrivateBetaStagePlaintexts.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "platform/json/JsonDecodingError.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"

namespace kavri {

using operationrecord::require;

namespace {

// The members every plaintext opens with.
Json plaintextFor(std::string_view version, const PrivateBetaAnalysisManifest& manifest,
                  std::chrono::system_clock::time_point createdAt) {
    // Identity members that tie a plaintext to one request, recording, manifest and pairing; the
    // version string distinguishes the three stages.
    const auto& request = manifest.request();
    Json object = Json::object();
    object["version"] = version;
    object["requestId"] = request.requestID();
    object["recordingId"] = request.recordingID();
    object["manifestSha256"] = manifest.manifestSHA256();
    object["pairingTranscriptSha256"] = request.pairingTranscriptSHA256();
    // createdAt is canonicalised before formatting, so plaintexts built at equivalent times carry
    // the same string.
    object["createdAtUtc"] =
        PrivateBetaOperationUTC::string(PrivateBetaOperationUTC::canonical(createdAt));
    return object;
}

// Only the transcription and speaker plaintexts call this; the outline plaintext carries no
// analysis members.
void addAnalysis(Json& object, const PrivateBetaAnalysisManifest& manifest) {
    object["analysisPlaintextSha256"] = manifest.analysisPlaintextSHA256();
    object["analysisFrameCount"] = manifest.frameCount();
    object["analysisDurationMilliseconds"] = manifest.request().durationMilliseconds();
}

// Keeps input order, with each element written through its own json(); an empty vector gives an
// empty array.
template <typename Item>
Json listOf(const std::vector<Item>& items) {
    Json list = Json::array();
    for (const auto& item : items) list.push_back(item.json());
    return list;
}

// An absent value becomes JSON null, so the member is always present rather than omitted.
Json textOrNull(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// The limit is checked on the serialised bytes, after writing, because that is the size that is
// stored; oversized results are refused through require.
std::string plaintextBytes(const Json& object) {
    std::string bytes = JsonWriter::platformStyle(object);
    require(bytes.size() <= PrivateBetaStagePlaintexts::maximumBytes);
    return bytes;
}

Json outlineObject(std::string_view outline) {
    // Parsing is depth-limited by StrictOperationJSON::maximumDepth, so deeply nested notes fail
    // here rather than later.
    auto value = JsonReader::plain(outline, StrictOperationJSON::maximumDepth);
    if (!value) throw JsonDecodingError::dataCorrupted("", "the written notes are not JSON");
    // Valid JSON that is an array, string or number is still refused; only an object is accepted.
    require(value->is_object());
    return std::move(*value);
}

}  // namespace

// The transcription plaintext adds the requested language, engine provenance, module, segments and
// language runs.
std::string resultPlaintext(const PrivateBetaAnalysisManifest& manifest,
                            const TranscriptionEngineResult& transcript,
                            std::chrono::system_clock::time_point createdAt) {
    Json object =
        plaintextFor(PrivateBetaStagePlaintexts::transcriptionVersion, manifest, createdAt);
    addAnalysis(object, manifest);
    object["requestedLanguage"] = manifest.request().requestedLanguage();
    object["backendId"] = transcript.provenance.backendID;
    object["engineRevision"] = transcript.provenance.engineRevision;
    object["modelIdentity"] = transcript.provenance.modelIdentity;
    object["modelSha256"] = transcript.provenance.modelSHA256;
    object["decoding"] = transcript.provenance.decoding();
    object["module"] = transcript.module;
    object["segments"] = listOf(transcript.segments);
    object["languageRuns"] = listOf(transcript.languageRuns);
    return plaintextBytes(object);
}

// The speaker plaintext adds provenance digests and the speaker turns.
std::string speakerResultPlaintext(const PrivateBetaAnalysisManifest& manifest,
                                   const SpeakerIdentificationResult& speakers,
                                   std::chrono::system_clock::time_point createdAt) {
    Json object = plaintextFor(PrivateBetaStagePlaintexts::speakerVersion, manifest, createdAt);
    addAnalysis(object, manifest);
    object["backendId"] = speakers.provenance.backendID;
    object["engineRevision"] = speakers.provenance.engineRevision;
    object["segmentationSha256"] = speakers.provenance.segmentationSHA256;
    object["embeddingSha256"] = speakers.provenance.embeddingSHA256;
    object["turns"] = listOf(speakers.turns);
    return plaintextBytes(object);
}

std::string outlineResultPlaintext(const PrivateBetaAnalysisManifest& manifest,
                                   const PrivateBetaWrittenOutline& written,
                                   std::chrono::system_clock::time_point createdAt) {
    // The notes are parsed before anything else, so unparsable or non-object notes fail before the
    // object is assembled.
    Json outline = outlineObject(written.outline);
    Json object = plaintextFor(PrivateBetaWrittenOutline::resultVersion, manifest, createdAt);
    object["transcriptRevisionId"] = written.transcriptRevisionID;
    object["backendId"] = written.backendID;
    object["engineRevision"] = written.engineRevision;
    object["modelSha256"] = written.modelSHA256;
    object["format"] = written.format;
    object["promptSha256"] = written.promptSHA256;
    // The speaker revision and digest may be absent and are then written as null.
    object["speakerRevisionId"] = textOrNull(written.speakerRevisionID);
    object["speakersSha256"] = textOrNull(written.speakersSHA256);
    object["promptVersion"] = written.promptVersion;
    object["sampling"] = written.sampling;
    object["outline"] = std::move(outline);
    return plaintextBytes(object);
}

}  // namespace kavri
