/*
 * Reads and writes one chunk's manifest entry. The constructor insists on exactly the seven keys
 * and reads the three integers. It lets SealedBlobFacts read the nonce, digests and byte count,
 * then applies the chunk bounds from PrivateBetaOperationProtocol. json() writes the same keys
 * back, so reading the result gives an equal descriptor.
 */
#include "backend/protocol/PrivateBetaAnalysisChunkDescriptor.hpp"

#include <nlohmann/json.hpp>

#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"

namespace kavri {

using namespace operationrecord;

const std::set<std::string, std::less<>>& PrivateBetaAnalysisChunkDescriptor::keys() {
    static const KeySet keySet = {"sequence",        "startSample",   "endSample",
                                  "nonce",           "aeadAadSha256", "ciphertextByteCount",
                                  "ciphertextSha256"};
    return keySet;
}

PrivateBetaAnalysisChunkDescriptor::PrivateBetaAnalysisChunkDescriptor(const Json& json) {
    require(hasExactKeys(json, keys()));
    sequence_ = requireInt(json, "sequence");
    startSample_ = requireInt(json, "startSample");
    endSample_ = requireInt(json, "endSample");
    facts_ = SealedBlobFacts::read(json);

    using Protocol = PrivateBetaOperationProtocol;
    // The ranges are checked only after every field has been read; per the tests, sequence 1,439
    // passes and 1,440 fails.
    require(sequence_ >= 0 && sequence_ < Protocol::maximumChunkCount);
    require(startSample_ >= 0 && startSample_ < endSample_);
    // startSample is not negative here, so the difference cannot overflow.
    require(endSample_ - startSample_ <= Protocol::maximumChunkSamples);
    // The lower bound is the tag size, so a tag-only ciphertext of 16 bytes passes and 15 fails.
    require(facts_.ciphertextByteCount >=
                static_cast<std::int64_t>(PrivateBetaOperationCrypto::tagBytes) &&
            facts_.ciphertextByteCount <= Protocol::maximumChunkCiphertextBytes);
    require(facts_.hasDigests());
}

Json PrivateBetaAnalysisChunkDescriptor::json() const {
    Json object = Json::object();
    object["sequence"] = sequence_;
    object["startSample"] = startSample_;
    object["endSample"] = endSample_;
    facts_.write(object);
    return object;
}

}  // namespace kavri
