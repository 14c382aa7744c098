/*
 * Reads and writes the manifest's entry for a sealed recording record, with the checks shared with
 * other sealed blobs delegated to SealedBlobFacts.
 */
#include "backend/protocol/PrivateBetaRecordingRecordDescriptor.hpp"

#include <nlohmann/json.hpp>

namespace kavri {

using namespace operationrecord;

// The set is built once on first use and then shared by every reader.
const std::set<std::string, std::less<>>& PrivateBetaRecordingRecordDescriptor::keys() {
    static const KeySet keySet = {"nonce", "aeadAadSha256", "ciphertextByteCount",
                                  "ciphertextSha256"};
    return keySet;
}

PrivateBetaRecordingRecordDescriptor::PrivateBetaRecordingRecordDescriptor(const Json& json) {
    // Both missing keys and extra keys are refused before any value is read.
    require(hasExactKeys(json, keys()));
    facts_ = SealedBlobFacts::read(json);
    // The count must exceed the tag, so 16 is refused and 17, one plaintext byte, is accepted.
    // 12,582,928 is accepted and 12,582,929 is refused.
    require(facts_.ciphertextByteCount >
                static_cast<std::int64_t>(PrivateBetaOperationCrypto::tagBytes) &&
            facts_.ciphertextByteCount <= maximumCiphertextBytes);
    // Sealed blob digests are required here; the descriptor refuses a record without them.
    require(facts_.hasDigests());
}

Json PrivateBetaRecordingRecordDescriptor::json() const {
    Json object = Json::object();
    facts_.write(object);
    return object;
}

}  // namespace kavri
