/*
 * Reads and writes the payload of one sealed audio chunk. The constructor checks the fields only a
 * chunk has: version, frame type, request identifier, and the body's size and SHA-256. It then
 * rebuilds the descriptor object from the same JSON and reads it, so the manifest entry's bounds
 * apply as well. json() writes the nine payload keys back without the body, and equality compares
 * that JSON together with the ciphertext.
 */
#include "backend/protocol/PrivateBetaAnalysisChunk.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/CompanionValidation.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"
#include "platform/text/Base64.hpp"

namespace kavri {

using namespace operationrecord;

const std::set<std::string, std::less<>>& PrivateBetaAnalysisChunk::keys() {
    static const KeySet keySet = {"version",  "frameType",     "requestId",
                                  "sequence", "startSample",   "endSample",
                                  "nonce",    "aeadAadSha256", "ciphertextSha256"};
    return keySet;
}

PrivateBetaAnalysisChunk::PrivateBetaAnalysisChunk(const Json& json,
                                                   std::vector<std::uint8_t> ciphertext) {
    using Protocol = PrivateBetaOperationProtocol;
    // Exact keys means an extra key such as ciphertextByteCount is refused; the body's size comes
    // from the frame itself.
    require(hasExactKeys(json, keys()));
    require(requireText(json, "version") == Protocol::operationVersion);
    require(requireText(json, "frameType") == "chunk");
    requestID_ = requireText(json, "requestId");
    // Exactly 32 lower-case hexadecimal digits; upper case or 31 digits are refused.
    require(CompanionValidation::isLowerHex(requestID_, 32));
    sequence_ = requireInt(json, "sequence");
    startSample_ = requireInt(json, "startSample");
    endSample_ = requireInt(json, "endSample");
    nonce_ = requireNonce(json, "nonce");
    aadSHA256_ = requireText(json, "aeadAadSha256");
    // The size is checked before any hashing, so a 15-byte or 960,017-byte body is refused without
    // being digested.
    require(ciphertext.size() >= PrivateBetaOperationCrypto::tagBytes &&
            ciphertext.size() <= static_cast<std::size_t>(Protocol::maximumChunkCiphertextBytes));
    ciphertextSHA256_ = requireText(json, "ciphertextSha256");
    require(isDigest(ciphertextSHA256_) && isDigest(aadSHA256_));
    // The declared digest must match the body actually received; flipping one bit of the body
    // refuses the chunk.
    require(sha256Hex(ciphertext) == ciphertextSHA256_);

    // Reading the chunk's own descriptor applies every descriptor bound to the chunk as well.
    Json descriptor = json;
    // Removing the three chunk-only keys and adding the body's length leaves exactly the
    // descriptor's seven keys, which lets the descriptor reader accept the object. The temporary
    // is discarded, and any refusal it throws propagates.
    for (const char* key : {"version", "frameType", "requestId"}) descriptor.erase(key);
    descriptor["ciphertextByteCount"] = static_cast<std::int64_t>(ciphertext.size());
    PrivateBetaAnalysisChunkDescriptor{descriptor};

    // Stored last, after every check, so the constructor throws before a refused body is kept.
    ciphertext_ = std::move(ciphertext);
}

Json PrivateBetaAnalysisChunk::json() const {
    Json object = Json::object();
    object["version"] = PrivateBetaOperationProtocol::operationVersion;
    object["frameType"] = "chunk";
    object["requestId"] = requestID_;
    object["sequence"] = sequence_;
    object["startSample"] = startSample_;
    object["endSample"] = endSample_;
    object["nonce"] = base64Encode(nonce_);
    object["aeadAadSha256"] = aadSHA256_;
    object["ciphertextSha256"] = ciphertextSHA256_;
    return object;
}

bool PrivateBetaAnalysisChunk::operator==(const PrivateBetaAnalysisChunk& other) const {
    // Compares the written JSON rather than each field; the ciphertext is compared separately
    // because json() leaves it out.
    return OperationJSONEquality::same(json(), other.json()) && ciphertext_ == other.ciphertext_;
}

}  // namespace kavri
