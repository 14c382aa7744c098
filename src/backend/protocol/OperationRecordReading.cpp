/*
 * Shared helpers for strict reading of sealed-operation records, where every failed check throws
 * the same invalidValue through refuse(). hasExactKeys demands an object with exactly a given key
 * set, and the require* readers fetch single members by type. SealedBlobFacts reads and writes the
 * four members that describe a sealed blob under the same key names. read() only requires the
 * digest members to be text, so their digit form is checked separately through hasDigests().
 */
#include "backend/protocol/OperationRecordReading.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/host/CompanionValidation.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/text/Base64.hpp"

namespace kavri::operationrecord {

void refuse() {
    throw PrivateBetaOperationError::invalidValue();
}

void require(bool condition) {
    if (!condition) refuse();
}

bool hasExactKeys(const Json& value, const KeySet& keys) {
    if (!value.is_object() || value.size() != keys.size()) return false;
    // Keys are unique in an object, so equal counts and every key in the set make the sets
    // equal. Documents written by the platform-style writer come with their keys sorted, as the
    // set holds them: then each key is the set's next one and no search is needed.
    auto expected = keys.begin();
    for (const auto& entry : value.get_ref<const Json::object_t&>()) {
        // A key out of step with the set's order is looked up directly; a key not in the set ends
        // the check with false, and iteration continues from the found position.
        if (expected == keys.end() || *expected != entry.first) {
            expected = keys.find(entry.first);
            if (expected == keys.end()) return false;
        }
        ++expected;
    }
    return true;
}

std::int64_t requireInt(const Json& object, std::string_view key) {
    // operationInt decides what counts as an exact integer; an empty result covers both a missing
    // member and a non-integer value.
    const auto value = operationInt(member(object, key));
    require(value.has_value());
    return *value;
}

const std::string& requireText(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    require(value != nullptr && value->is_string());
    return value->get_ref<const std::string&>();
}

PrivateBetaOperationNonce requireNonce(const Json& object, std::string_view key) {
    // With both bounds at nonceBytes, only base64 of exactly that many bytes is accepted.
    const auto bytes = canonicalBase64(member(object, key), PrivateBetaOperationCrypto::nonceBytes,
                                       PrivateBetaOperationCrypto::nonceBytes);
    require(bytes.has_value());
    PrivateBetaOperationNonce nonce{};
    // The bounds fixed the length, so the copy fills the nonce exactly.
    std::copy(bytes->begin(), bytes->end(), nonce.begin());
    return nonce;
}

SealedBlobFacts SealedBlobFacts::read(const Json& object) {
    SealedBlobFacts facts;
    facts.nonce = requireNonce(object, "nonce");
    facts.aadSHA256 = requireText(object, "aeadAadSha256");
    facts.ciphertextByteCount = requireInt(object, "ciphertextByteCount");
    facts.ciphertextSHA256 = requireText(object, "ciphertextSha256");
    return facts;
}

// read() requires only text for these members, so callers check the digit form here before
// trusting them as digests.
bool SealedBlobFacts::hasDigests() const noexcept {
    return isDigest(aadSHA256) && isDigest(ciphertextSHA256);
}

void SealedBlobFacts::write(Json& object) const {
    object["nonce"] = base64Encode(nonce);
    object["aeadAadSha256"] = aadSHA256;
    object["ciphertextByteCount"] = ciphertextByteCount;
    object["ciphertextSha256"] = ciphertextSHA256;
}

bool isDigest(std::string_view text) noexcept {
    return CompanionValidation::isLowerHex(text, 64);
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    Sha256 hasher;
    hasher.update(bytes.data(), bytes.size());
    // lowerHex of the finished hash produces the same 64-digit form that isDigest accepts.
    return lowerHex(hasher.finish());
}

}  // namespace kavri::operationrecord
