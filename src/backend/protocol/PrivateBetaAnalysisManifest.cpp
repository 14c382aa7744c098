/*
 * Reads a manifest object into an immutable value, refusing through require at the first check
 * that fails. Fields::read first checks the key set and the plain fields, then builds the request.
 * It then ties the sample rate, frame count, chunks and key-wrap digest to the request's stage and
 * duration. walkChunks and checkRecordingRecord finish the checks, and the private constructor
 * moves the checked Fields into members and computes the canonical digest last. json() and
 * computeManifestSHA256 later rebuild the object and the digest from those members, and recordJSON
 * writes the text once per group of copies that share it.
 */
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaCanonicalWriter.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/text/Base64.hpp"

namespace kavri {

using namespace operationrecord;

namespace {

// The optional twelfth key. It is kept out of keys() so that hasManifestKeys allows it only when
// the object actually has it.
constexpr std::string_view recordingRecordKey = "recordingRecord";

// a × b, refused when the product does not fit a signed 64-bit integer.
std::int64_t checkedProduct(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    // __builtin_mul_overflow returns true when the product wrapped. For example, a frameCount of
    // INT64_MAX / 10 times 1000 is refused here instead of wrapping negative and passing the
    // duration bound.
    require(!__builtin_mul_overflow(a, b, &product));
    return product;
}

// Object keys are unique, so a matching size plus every key belonging to the allowed set means
// exactly that set. One extra key makes the size 12 (or 13 with a recording record) and fails the
// size test first.
bool hasManifestKeys(const Json& json, bool withRecordingRecord) {
    const auto& keys = PrivateBetaAnalysisManifest::keys();
    if (!json.is_object() || json.size() != keys.size() + (withRecordingRecord ? 1 : 0))
        return false;
    return std::all_of(json.items().begin(), json.items().end(), [&](const auto& item) {
        return keys.contains(item.key()) ||
               (withRecordingRecord && item.key() == recordingRecordKey);
    });
}

// canonicalBase64 is asked for exactly N bytes, as both minimum and maximum, so a 47- or 49-byte
// value, or text that is not canonical, leaves it empty and is refused.
template <std::size_t N>
std::array<std::uint8_t, N> requireBase64(const Json& json, std::string_view key) {
    const auto bytes = canonicalBase64(member(json, key), N, N);
    require(bytes.has_value());
    std::array<std::uint8_t, N> fixed{};
    std::copy(bytes->begin(), bytes->end(), fixed.begin());
    return fixed;
}

// Returns a reference into the JSON, so the caller copies it before the JSON goes away.
const std::string& requireDigest(const Json& json, std::string_view key) {
    const std::string& text = requireText(json, key);
    require(isDigest(text));
    return text;
}

}  // namespace

// Holding area filled while reading. The request stays empty until the outer shape has passed, and
// recordingRecord is set only by checkRecordingRecord.
struct PrivateBetaAnalysisManifest::Fields {
    std::optional<PrivateBetaOperationRequest> request;
    std::int64_t sampleRateHz = 0;
    std::int64_t frameCount = 0;
    std::string analysisPlaintextSHA256;
    WrappedRequestKey wrappedRequestKey{};
    PrivateBetaOperationNonce keyWrapNonce{};
    std::string keyWrapAADSHA256;
    std::vector<PrivateBetaAnalysisChunkDescriptor> chunks;
    std::optional<PrivateBetaRecordingRecordDescriptor> recordingRecord;

    static Fields read(const Json& json, std::chrono::system_clock::time_point now);
    void walkChunks() const;
    void checkRecordingRecord(const Json* descriptor);
};

const std::set<std::string, std::less<>>& PrivateBetaAnalysisManifest::keys() {
    static const KeySet keySet = {"version",
                                  "frameType",
                                  "request",
                                  "sampleRateHz",
                                  "channelCount",
                                  "frameCount",
                                  "analysisPlaintextSha256",
                                  "wrappedRequestKey",
                                  "keyWrapNonce",
                                  "keyWrapAadSha256",
                                  "chunks"};
    return keySet;
}

PrivateBetaAnalysisManifest::Fields PrivateBetaAnalysisManifest::Fields::read(
    const Json& json, std::chrono::system_clock::time_point now) {
    using Protocol = PrivateBetaOperationProtocol;
    Fields fields;
    // The is_object guard keeps contains from being asked of a non-object. A present but null
    // "recordingRecord" still counts here and is refused later, when the descriptor is not an
    // object.
    const bool withRecordingRecord = json.is_object() && json.contains(recordingRecordKey);
    require(hasManifestKeys(json, withRecordingRecord));
    require(requireText(json, "version") == Protocol::operationVersion);
    require(requireText(json, "frameType") == "manifest");
    const Json& requestJSON = json.at("request");
    require(requestJSON.is_object());

    fields.sampleRateHz = requireInt(json, "sampleRateHz");
    const std::int64_t channelCount = requireInt(json, "channelCount");
    fields.frameCount = requireInt(json, "frameCount");
    // channelCount is not kept in Fields; the constructor stores the protocol constant, which this
    // line has made equal to the value read.
    require(channelCount == Protocol::channelCount && fields.frameCount >= 0);
    // Frames divided by rate must not exceed the maximum duration, compared without division. At
    // 16000 Hz the tests read 230,400,000 frames but refuse 230,400,001. The sample rate is not
    // yet tied to the stage here, so an oversized rate is caught by checkedProduct instead.
    require(checkedProduct(fields.frameCount, 1'000) <=
            checkedProduct(fields.sampleRateHz, Protocol::maximumDurationMilliseconds));

    fields.analysisPlaintextSHA256 = requireDigest(json, "analysisPlaintextSha256");
    // 48 matches WrappedRequestKey.
    fields.wrappedRequestKey = requireBase64<48>(json, "wrappedRequestKey");
    fields.keyWrapNonce =
        requireBase64<PrivateBetaOperationCrypto::nonceBytes>(json, "keyWrapNonce");
    fields.keyWrapAADSHA256 = requireDigest(json, "keyWrapAadSha256");
    const Json& chunks = json.at("chunks");
    require(chunks.is_array() &&
            std::all_of(chunks.begin(), chunks.end(), [](const Json& c) { return c.is_object(); }));
    // The tests read 1440 chunks and refuse 1441.
    require(chunks.size() <= static_cast<std::size_t>(Protocol::maximumChunkCount));

    // The request is parsed only after the outer shape has passed; its own constructor can refuse
    // too.
    fields.request.emplace(requestJSON);
    const PrivateBetaOperationRequest& request = *fields.request;
    // Strictly less, so a manifest read at the request's exact expiry time is refused.
    require(PrivateBetaOperationUTC::canonical(now) < request.expiresAt());
    const PrivateBetaOperationStage stage = request.stage();
    require(fields.sampleRateHz == PrivateBetaOperationStages::sampleRateHz(stage));

    fields.chunks.reserve(chunks.size());
    for (const Json& chunk : chunks) fields.chunks.emplace_back(chunk);

    // Audio stages need frames and chunks. The frame count must then lie within one millisecond of
    // the request's duration: the gap between frames times 1000 and duration times rate may be at
    // most one rate in either direction.
    if (PrivateBetaOperationStages::carriesAudio(stage)) {
        require(fields.frameCount != 0 && !fields.chunks.empty());
        const std::int64_t difference =
            checkedProduct(fields.frameCount, 1'000) -
            checkedProduct(request.durationMilliseconds(), fields.sampleRateHz);
        // Example at 1000 ms and 16000 Hz: 15,984 frames gives -16,000 and is read, while 15,983
        // gives -17,000 and is refused.
        require(difference <= fields.sampleRateHz && -difference <= fields.sampleRateHz);
    } else {
        // Stages without audio declare nothing to seal, so the plaintext digest must be the digest
        // of empty input.
        require(fields.frameCount == 0 && fields.chunks.empty());
        require(fields.analysisPlaintextSHA256 == Sha256::hexDigest(""));
    }
    // sampleRateHz already equals the stage's rate at this point. The tests read 160,000 samples
    // at 16 kHz and 480,000 at 48 kHz, and refuse one sample more.
    const std::int64_t maximumSpan = fields.sampleRateHz * Protocol::maximumPieceSeconds;
    for (const auto& chunk : fields.chunks)
        require(chunk.endSample() - chunk.startSample() <= maximumSpan);

    // The key-wrap digest must be the one recomputed from the request, so a wrapped key cannot be
    // presented under another request's associated data.
    require(fields.keyWrapAADSHA256 ==
            sha256Hex(PrivateBetaOperationCrypto::requestKeyWrapAAD(request)));
    fields.walkChunks();
    fields.checkRecordingRecord(withRecordingRecord ? &json.at(recordingRecordKey) : nullptr);
    return fields;
}

// Walks the chunks in order, and each chunk must pass every check below. Chunk i must claim
// sequence i and start where the previous one ended, starting from 0. Its nonce must be unseen and
// equal to the nonce derived for i, and its associated-data digest must match the one rebuilt from
// its span. Its ciphertext must be two bytes per sample plus the tag; for example, 160 samples
// give 320 plus tagBytes.
void PrivateBetaAnalysisManifest::Fields::walkChunks() const {
    std::int64_t runningStart = 0;
    std::set<PrivateBetaOperationNonce> noncesSeen;
    for (std::size_t position = 0; position < chunks.size(); ++position) {
        const auto& chunk = chunks[position];
        const auto sequence = static_cast<std::int64_t>(position);
        // Built from the descriptor's own claimed sequence and span; a claimed sequence that is
        // out of place is caught by the check just below.
        const auto aad = PrivateBetaOperationCrypto::analysisChunkAAD(
            *request, chunk.sequence(), chunk.startSample(), chunk.endSample());
        require(chunk.sequence() == sequence);
        require(chunk.startSample() == runningStart);
        // insert reports false for a nonce already seen, so a repeated nonce is refused before it
        // is compared with the derived one.
        require(noncesSeen.insert(chunk.nonce()).second);
        require(chunk.nonce() == PrivateBetaOperationCrypto::analysisChunkNonce(sequence));
        require(chunk.aadSHA256() == sha256Hex(aad));
        require(chunk.ciphertextByteCount() ==
                2 * (chunk.endSample() - chunk.startSample()) +
                    static_cast<std::int64_t>(PrivateBetaOperationCrypto::tagBytes));
        runningStart = chunk.endSample();
    }
    // The last chunk must end exactly at frameCount. With no chunks, runningStart stays 0, which
    // matches the stages without audio.
    require(frameCount == runningStart);
}

// With no descriptor, the stage must not call for a recording record. With one, it must be an
// object that its own class reads, the stage must call for it, and its nonce and associated-data
// digest must be the fixed ones for this request.
void PrivateBetaAnalysisManifest::Fields::checkRecordingRecord(const Json* descriptor) {
    const PrivateBetaOperationStage stage = request->stage();
    if (descriptor == nullptr) {
        require(!PrivateBetaOperationStages::carriesRecordingRecord(stage));
        return;
    }
    require(descriptor->is_object());
    // Parsed before the stage test, so a descriptor that its own class refuses fails here first.
    recordingRecord.emplace(*descriptor);
    require(PrivateBetaOperationStages::carriesRecordingRecord(stage));
    require(recordingRecord->nonce() == PrivateBetaOperationCrypto::recordingRecordNonce());
    require(recordingRecord->aadSHA256() ==
            sha256Hex(PrivateBetaOperationCrypto::recordingRecordAAD(*request)));
}

PrivateBetaAnalysisManifest::PrivateBetaAnalysisManifest(const Json& json,
                                                         std::chrono::system_clock::time_point now)
    : PrivateBetaAnalysisManifest(Fields::read(json, now)) {}

// read always fills request, so dereferencing it is sound here. manifestSHA256_ is declared last
// in the class, so computeManifestSHA256 runs after every member it reads has been set.
PrivateBetaAnalysisManifest::PrivateBetaAnalysisManifest(Fields fields)
    : request_(std::move(*fields.request)),
      sampleRateHz_(fields.sampleRateHz),
      channelCount_(PrivateBetaOperationProtocol::channelCount),
      frameCount_(fields.frameCount),
      analysisPlaintextSHA256_(std::move(fields.analysisPlaintextSHA256)),
      wrappedRequestKey_(fields.wrappedRequestKey),
      keyWrapNonce_(fields.keyWrapNonce),
      keyWrapAADSHA256_(std::move(fields.keyWrapAADSHA256)),
      chunks_(std::move(fields.chunks)),
      recordingRecord_(std::move(fields.recordingRecord)),
      manifestSHA256_(computeManifestSHA256()) {}

// Rebuilds the keys read, with the byte fields base64-encoded again; "recordingRecord" appears
// only when present.
Json PrivateBetaAnalysisManifest::json() const {
    Json object = Json::object();
    object["version"] = std::string(PrivateBetaOperationProtocol::operationVersion);
    object["frameType"] = "manifest";
    object["request"] = request_.json();
    object["sampleRateHz"] = sampleRateHz_;
    object["channelCount"] = channelCount_;
    object["frameCount"] = frameCount_;
    object["analysisPlaintextSha256"] = analysisPlaintextSHA256_;
    object["wrappedRequestKey"] = base64Encode(wrappedRequestKey_);
    object["keyWrapNonce"] = base64Encode(keyWrapNonce_);
    object["keyWrapAadSha256"] = keyWrapAADSHA256_;
    Json chunks = Json::array();
    for (const auto& chunk : chunks_) chunks.push_back(chunk.json());
    object["chunks"] = std::move(chunks);
    if (recordingRecord_) object[std::string(recordingRecordKey)] = recordingRecord_->json();
    return object;
}

// written_.bytes is shared by copies, so call_once writes the text once for all of them, from
// whichever thread asks first. The pointer lets a const method fill it.
const std::string& PrivateBetaAnalysisManifest::recordJSON() const {
    auto& bytes = *written_.bytes;
    std::call_once(bytes.once, [&] { bytes.text = JsonWriter::platformStyle(json()); });
    return bytes.text;
}

// Hashes a fixed-order binary encoding, so the digest does not depend on JSON key order or
// spacing. The chunk count comes before the chunks, and the "recording_record" string marks the
// optional part.
std::string PrivateBetaAnalysisManifest::computeManifestSHA256() const {
    PrivateBetaCanonicalWriter writer;
    request_.appendCanonical(writer);
    writer.addString(PrivateBetaOperationProtocol::operationVersion);
    writer.addString("manifest");
    writer.addUInt64(static_cast<std::uint64_t>(sampleRateHz_));
    writer.addUInt64(static_cast<std::uint64_t>(channelCount_));
    writer.addUInt64(static_cast<std::uint64_t>(frameCount_));
    writer.addString(analysisPlaintextSHA256_);
    writer.addString(base64Encode(wrappedRequestKey_));
    writer.addString(base64Encode(keyWrapNonce_));
    writer.addString(keyWrapAADSHA256_);
    writer.addUInt64(chunks_.size());
    for (const auto& chunk : chunks_) {
        writer.addUInt64(static_cast<std::uint64_t>(chunk.sequence()));
        writer.addUInt64(static_cast<std::uint64_t>(chunk.startSample()));
        writer.addUInt64(static_cast<std::uint64_t>(chunk.endSample()));
        writer.addString(base64Encode(chunk.nonce()));
        writer.addString(chunk.aadSHA256());
        writer.addUInt64(static_cast<std::uint64_t>(chunk.ciphertextByteCount()));
        writer.addString(chunk.ciphertextSHA256());
    }
    if (recordingRecord_) {
        writer.addString("recording_record");
        writer.addString(base64Encode(recordingRecord_->nonce()));
        writer.addString(recordingRecord_->aadSHA256());
        writer.addUInt64(static_cast<std::uint64_t>(recordingRecord_->ciphertextByteCount()));
        writer.addString(recordingRecord_->ciphertextSHA256());
    }
    return sha256Hex(writer.data());
}

// Both the digest and the JSON must agree.
bool PrivateBetaAnalysisManifest::operator==(const PrivateBetaAnalysisManifest& other) const {
    return manifestSHA256() == other.manifestSHA256() &&
           OperationJSONEquality::same(json(), other.json());
}

}  // namespace kavri
