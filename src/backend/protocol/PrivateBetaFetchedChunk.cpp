/*
 * Builds and reads the record for one sealed recording chunk that a fetch returns: the request id,
 * the chunk's sequence and its ciphertext. The ciphertext travels separately, and the payload
 * names it by its lower-case SHA-256 hex digest. Both constructors end in the same check(), so a
 * record built from the caller's values and one read off the wire obey the same ranges. json()
 * writes exactly the three keys the reader requires, so a written payload together with its body
 * reads back to an equal record.
 */
#include "backend/protocol/PrivateBetaFetchedChunk.hpp"

#include <nlohmann/json.hpp>

#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/OperationWireReading.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"

namespace kavri {

using namespace wirerecord;

PrivateBetaFetchedChunk::PrivateBetaFetchedChunk(std::string requestID, std::int64_t sequence,
                                                 std::vector<std::uint8_t> ciphertext)
    : requestID_(std::move(requestID)), sequence_(sequence), ciphertext_(std::move(ciphertext)) {
    // The ranges are checked before hashing, so a refused ciphertext is never hashed; the digest
    // is computed once here and kept for json() and equality.
    check();
    ciphertextSHA256_ = operationrecord::sha256Hex(ciphertext_);
}

void PrivateBetaFetchedChunk::check() const {
    requireRequestID(requestID_);
    // Both ends are inclusive, so 0 and 4,095 are accepted and -1 and 4,096 are refused.
    require(sequence_ >= 0 && sequence_ <= maximumSequence);
    const auto size = static_cast<std::int64_t>(ciphertext_.size());
    // The lower bound is strict: the ciphertext must hold more than the 16-byte tag, so 17 bytes
    // is the smallest accepted and 16 is refused. The upper bound is 960,000 bytes of audio plus
    // the tag.
    require(size > static_cast<std::int64_t>(PrivateBetaOperationCrypto::tagBytes) &&
            size <= PrivateBetaOperationProtocol::maximumChunkCiphertextBytes);
}

PrivateBetaFetchedChunk::PrivateBetaFetchedChunk(const Json& json,
                                                 std::vector<std::uint8_t> ciphertext)
    : ciphertext_(std::move(ciphertext)) {
    static const KeySet keys = {"requestId", "sequence", "ciphertextSha256"};
    requireKeys(json, keys);
    requestID_ = requireText(json, "requestId");
    sequence_ = requireInteger(json, "sequence");
    // The digest comes from the body received with the payload, never from the JSON.
    ciphertextSHA256_ = operationrecord::sha256Hex(ciphertext_);
    // This is an exact string comparison against the lower-case digest, so a digest written in
    // capitals, or one taken over other bytes, is refused. It runs before check(), so a mismatched
    // digest is reported before any range failure.
    require(requireText(json, "ciphertextSha256") == ciphertextSHA256_);
    check();
}

Json PrivateBetaFetchedChunk::json() const {
    Json object = Json::object();
    object["requestId"] = requestID_;
    object["sequence"] = sequence_;
    object["ciphertextSha256"] = ciphertextSHA256_;
    return object;
}

}  // namespace kavri
