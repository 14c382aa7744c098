/*
 * Reads a fetch_recording request, checks and serializes its answer, and seals each fetched chunk.
 * The request names no first chunk for the opening call, or a first chunk sequence for a later
 * one, and sequences turns that into the range of chunks to send. The first answer carries the
 * record and the list of every chunk's sequence, size and digest, with no sealed chunks. A later
 * answer carries only sealed-chunk digests from firstChunk on. privateBetaSealFetchedChunk
 * encrypts each chunk bound to the request and its sequence.
 */
#include "backend/recordings/PrivateBetaRecordingFetch.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/text/Base64.hpp"

namespace kavri {

namespace {

using operationrecord::hasExactKeys;
using operationrecord::isDigest;
using operationrecord::require;

using Fetch = PrivateBetaRecordingFetch;

bool isSequence(std::int64_t sequence) {
    return sequence >= 0 && sequence < Fetch::maximumChunkCount;
}

bool isChunkByteCount(std::int64_t byteCount) {
    // Sizes must be even and from 2 to maximumChunkBytes, so 1 and 3 fail while 2 passes.
    return byteCount >= 2 && byteCount <= Fetch::maximumChunkBytes && byteCount % 2 == 0;
}

void requireFirstAnswer(const std::optional<std::vector<std::uint8_t>>& record,
                        const std::optional<std::vector<PrivateBetaFetchedChunkInfo>>& recording,
                        const std::vector<PrivateBetaFetchedChunkSeal>& chunks) {
    require(record && !record->empty() && record->size() <= Fetch::maximumRecordBytes);
    require(recording && !recording->empty() &&
            recording->size() <= static_cast<std::size_t>(Fetch::maximumChunkCount));
    std::int64_t sequence = 0;
    for (const auto& info : *recording) {
        // Descriptions must number 0, 1, 2 and onward without gaps, so each entry's position
        // equals its sequence.
        require(info.sequence == sequence++ && isChunkByteCount(info.byteCount));
    }
    require(chunks.empty());
}

void requireLaterAnswer(std::int64_t firstChunk,
                        const std::optional<std::vector<std::uint8_t>>& record,
                        const std::optional<std::vector<PrivateBetaFetchedChunkInfo>>& recording,
                        const std::vector<PrivateBetaFetchedChunkSeal>& chunks) {
    // A later answer repeats neither the record nor the chunk list, and its seals run
    // consecutively from firstChunk, so firstChunk 10 requires 10, 11, 12 and so on.
    require(!record && !recording);
    require(!chunks.empty() &&
            chunks.size() <= static_cast<std::size_t>(Fetch::chunksPerOperation));
    std::int64_t sequence = firstChunk;
    for (const auto& seal : chunks) {
        require(seal.sequence == sequence++ && isDigest(seal.ciphertextSHA256));
    }
}

}  // namespace

// ---- Request ----

PrivateBetaRecordingFetch::PrivateBetaRecordingFetch(std::span<const std::uint8_t> plaintext,
                                                     const PrivateBetaOperationRequest& request) {
    require(request.stage() == PrivateBetaOperationStage::fetchRecording);
    // The size is checked before decoding so an oversized body is refused without being parsed.
    require(plaintext.size() <= maximumPlaintextBytes);
    const Json json = StrictOperationJSON::decode(
        std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    static const operationrecord::KeySet keys = {"version", "firstChunk"};
    // A missing key or any key beyond version and firstChunk throws.
    require(hasExactKeys(json, keys));
    const Json* versionText = member(json, "version");
    require(versionText->is_string() && versionText->get_ref<const std::string&>() == version);
    const Json* first = member(json, "firstChunk");
    // A null firstChunk marks the opening fetch and leaves firstChunk_ empty.
    if (first->is_null()) return;
    const auto sequence = exactInt(first);
    // An empty result or a value outside 0 to maximumChunkCount - 1 throws.
    require(sequence && isSequence(*sequence));
    firstChunk_ = sequence;
}

PrivateBetaRecordingFetch::PrivateBetaRecordingFetch(std::optional<std::int64_t> firstChunk)
    : firstChunk_(firstChunk) {
    require(!firstChunk_ || isSequence(*firstChunk_));
}

IndexRange PrivateBetaRecordingFetch::sequences(std::int64_t count) const noexcept {
    // No first chunk, or a start at or past count, yields the empty range {0, 0}. Otherwise the
    // range runs from firstChunk to count or to chunksPerOperation chunks later, whichever is
    // smaller. With start 10 and count 12 it stops at 12 whenever chunksPerOperation exceeds 2.
    if (!firstChunk_ || *firstChunk_ >= count) return {0, 0};
    return {*firstChunk_, std::min(count, *firstChunk_ + chunksPerOperation)};
}

// ---- Chunk descriptions ----

PrivateBetaFetchedChunkInfo::PrivateBetaFetchedChunkInfo(std::int64_t sequence,
                                                         std::span<const std::uint8_t> pcm)
    : sequence(sequence),
      byteCount(static_cast<std::int64_t>(pcm.size())),
      sha256(operationrecord::sha256Hex(pcm)) {}

// ---- Answer ----

PrivateBetaRecordingFetched::PrivateBetaRecordingFetched(
    const PrivateBetaAnalysisManifest& manifest, std::optional<std::int64_t> firstChunk,
    std::optional<std::vector<std::uint8_t>> record,
    std::optional<std::vector<PrivateBetaFetchedChunkInfo>> recording,
    std::vector<PrivateBetaFetchedChunkSeal> chunks,
    std::chrono::system_clock::time_point createdAt)
    : ManifestRecordingAnswer(manifest, createdAt) {
    require(manifest.request().stage() == PrivateBetaOperationStage::fetchRecording);
    // The checks run on the parameters before any member is assigned, so a refused answer throws
    // without moving anything in.
    if (firstChunk) {
        requireLaterAnswer(*firstChunk, record, recording, chunks);
    } else {
        requireFirstAnswer(record, recording, chunks);
    }
    firstChunk_ = firstChunk;
    record_ = std::move(record);
    recording_ = std::move(recording);
    chunks_ = std::move(chunks);
}

Json PrivateBetaRecordingFetched::answerFields() const {
    Json fields = Json::object();
    fields["firstChunk"] = firstChunk_ ? Json(*firstChunk_) : Json(nullptr);
    // Record bytes go out as base64 text; an absent record and an absent chunk list both become
    // null, while chunks is always an array, empty in a first answer.
    fields["record"] = record_ ? Json(base64Encode(*record_)) : Json(nullptr);
    if (recording_) {
        Json list = Json::array();
        for (const auto& info : *recording_) {
            list.push_back(Json::object({{"sequence", info.sequence},
                                         {"byteCount", info.byteCount},
                                         {"sha256", info.sha256}}));
        }
        fields["recording"] = std::move(list);
    } else {
        fields["recording"] = nullptr;
    }
    Json seals = Json::array();
    for (const auto& seal : chunks_) {
        seals.push_back(Json::object(
            {{"sequence", seal.sequence}, {"ciphertextSha256", seal.ciphertextSHA256}}));
    }
    fields["chunks"] = std::move(seals);
    return fields;
}

// ---- Sealing ----

std::vector<std::uint8_t> privateBetaSealFetchedChunk(std::span<const std::uint8_t> pcm,
                                                      std::int64_t sequence,
                                                      const PrivateBetaOperationRequest& request,
                                                      std::span<const std::uint8_t> requestKey) {
    using Crypto = PrivateBetaOperationCrypto;
    // The nonce is built from the sequence, and the additional data from the request, the sequence
    // and the plaintext length, so the seal is tied to all of those values.
    const auto nonce = Crypto::fetchedChunkNonce(sequence);
    const auto aad =
        Crypto::fetchedChunkAAD(request, sequence, static_cast<std::int64_t>(pcm.size()));
    return Crypto::sealCiphertextThenTag(pcm, requestKey, nonce, aad);
}

}  // namespace kavri
