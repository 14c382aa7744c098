/*
 * Builds and reads the missing-chunks payload against the manifest the computer holds. The
 * identifiers and expiry always come from the manifest, and the sequences, creation time and
 * optional record flag are checked against it. Both constructors end in check(), which applies the
 * shared rules to the values already set, with now first passed through
 * PrivateBetaOperationUTC::canonical. json() writes the same keys that the reader requires for
 * that manifest, so writing and reading round-trip.
 */
#include "backend/protocol/PrivateBetaOperationMissingChunks.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationWireReading.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"
#include "platform/json/JsonMember.hpp"

namespace kavri {

using namespace wirerecord;

namespace {

// Both key sets are built once. The record flag is a required key only for a manifest that
// declares a recording record; for any other manifest it is an extra key and is refused.
const KeySet& keysFor(const PrivateBetaAnalysisManifest& manifest) {
    static const KeySet plain = {"version",        "frameType",        "requestId",
                                 "manifestSha256", "missingSequences", "createdAtUtc",
                                 "expiresAtUtc"};
    static const KeySet withRecord = [] {
        KeySet keys = plain;
        keys.insert("recordingRecordMissing");
        return keys;
    }();
    return manifest.recordingRecord().has_value() ? withRecord : plain;
}

bool ascendingWithin(const std::vector<std::int64_t>& sequences, std::int64_t chunkCount) {
    // Checks the range [0, chunkCount): with two chunks, only 0 and 1 pass.
    const bool inRange = std::all_of(sequences.begin(), sequences.end(), [&](std::int64_t value) {
        return value >= 0 && value < chunkCount;
    });
    // adjacent_find with greater_equal stops at the first pair where a value is not below the
    // next, so reaching the end means strictly ascending. {0, 1} passes, {1, 1} and {1, 0} fail,
    // and an empty or one-element list passes.
    return inRange && std::adjacent_find(sequences.begin(), sequences.end(),
                                         std::greater_equal<>()) == sequences.end();
}

}  // namespace

PrivateBetaOperationMissingChunks::PrivateBetaOperationMissingChunks(
    const PrivateBetaAnalysisManifest& manifest, std::vector<std::int64_t> missingSequences,
    std::chrono::system_clock::time_point createdAt, std::chrono::system_clock::time_point now,
    std::optional<bool> recordingRecordMissing)
    : requestID_(manifest.request().requestID()),
      manifestSHA256_(manifest.manifestSHA256()),
      missingSequences_(std::move(missingSequences)),
      createdAt_(PrivateBetaOperationUTC::canonical(createdAt)),
      expiresAt_(manifest.request().expiresAt()),
      recordingRecordMissing_(recordingRecordMissing) {
    // Now is cut the same way as createdAt before the two are compared.
    check(manifest, PrivateBetaOperationUTC::canonical(now));
}

void PrivateBetaOperationMissingChunks::check(const PrivateBetaAnalysisManifest& manifest,
                                              UtcMilliseconds now) const {
    const PrivateBetaOperationRequest& request = manifest.request();
    // The flag must be present exactly when the manifest declares a recording record; the reader
    // has already matched this through keysFor, and the building constructor depends on this
    // check.
    require(manifest.recordingRecord().has_value() == recordingRecordMissing_.has_value());
    // Must be strictly before, so now equal to the expiry is refused.
    require(now < request.expiresAt());
    require(createdAt_ >= request.createdAt());
    requireLifetime(createdAt_, request.expiresAt());
    // The count is checked first, against the protocol's maximum chunk count.
    require(missingSequences_.size() <=
            static_cast<std::size_t>(PrivateBetaOperationProtocol::maximumChunkCount));
    require(
        ascendingWithin(missingSequences_, static_cast<std::int64_t>(manifest.chunks().size())));
}

PrivateBetaOperationMissingChunks::PrivateBetaOperationMissingChunks(
    const Json& json, const PrivateBetaAnalysisManifest& manifest,
    std::chrono::system_clock::time_point now) {
    const PrivateBetaOperationRequest& request = manifest.request();
    requireKeys(json, keysFor(manifest));
    if (manifest.recordingRecord().has_value()) {
        recordingRecordMissing_ = requireBoolean(json, "recordingRecordMissing");
    }
    requireConstant(json, "version", PrivateBetaOperationProtocol::operationVersion);
    requireConstant(json, "frameType", frameType);
    requireConstant(json, "requestId", request.requestID());
    manifestSHA256_ = manifest.manifestSHA256();
    requireConstant(json, "manifestSha256", manifestSHA256_);
    // The member is present, because requireKeys has just checked the exact key set.
    const Json& sequences = *member(json, "missingSequences");
    require(sequences.is_array());
    createdAt_ = requireTime(json, "createdAtUtc");
    // The expiry is not free: it must equal the request's to the millisecond.
    require(requireTime(json, "expiresAtUtc") == request.expiresAt());
    missingSequences_.reserve(sequences.size());
    for (const Json& element : sequences) {
        // The reader refuses 0.5, true and "1" here, while 1.0 is read as 1.
        const auto sequence = operationWireInt(element);
        require(sequence.has_value());
        missingSequences_.push_back(*sequence);
    }
    // Taken from the request, which is the same value requireConstant has just compared against.
    requestID_ = request.requestID();
    expiresAt_ = request.expiresAt();
    check(manifest, PrivateBetaOperationUTC::canonical(now));
}

Json PrivateBetaOperationMissingChunks::json() const {
    Json object = Json::object();
    object["version"] = PrivateBetaOperationProtocol::operationVersion;
    object["frameType"] = frameType;
    object["requestId"] = requestID_;
    object["manifestSha256"] = manifestSHA256_;
    object["missingSequences"] = missingSequences_;
    object["createdAtUtc"] = PrivateBetaOperationUTC::string(createdAt_);
    object["expiresAtUtc"] = PrivateBetaOperationUTC::string(expiresAt_);
    // Written only when set, which check() ties to the manifest declaring a record, so json()
    // gives exactly the key set that keysFor expects.
    if (recordingRecordMissing_.has_value()) {
        object["recordingRecordMissing"] = *recordingRecordMissing_;
    }
    return object;
}

}  // namespace kavri
