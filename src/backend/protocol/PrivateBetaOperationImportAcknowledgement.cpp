/*
 * Builds, reads, writes and verifies the phone's import acknowledgement. Both constructors fill
 * the seven fields and then run the same check against a clock reading cut to whole milliseconds.
 * A record therefore meets the same rules whether it was built in code or read from JSON. json
 * writes the payload object back out. canonical lays out the fields through
 * PrivateBetaCanonicalWriter, adding the signature text only when asked, and so gives both the
 * bytes that verify checks and the bytes that canonicalPayloadSHA256 hashes.
 */
#include "backend/protocol/PrivateBetaOperationImportAcknowledgement.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationWireReading.hpp"
#include "backend/protocol/PrivateBetaCanonicalWriter.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"
#include "backend/protocol/PrivateBetaOperationWireProtocol.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/P256.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/text/Base64.hpp"

namespace kavri {

using namespace wirerecord;

// The times are cut in the member initialisers, so check and every later use see only the
// millisecond values that json and canonical write.
PrivateBetaOperationImportAcknowledgement::PrivateBetaOperationImportAcknowledgement(
    std::string requestID, std::string manifestSHA256, std::string resultCiphertextSHA256,
    std::string importingDeviceKeyID, std::vector<std::uint8_t> signature,
    std::chrono::system_clock::time_point importedAt,
    std::chrono::system_clock::time_point expiresAt, std::chrono::system_clock::time_point now)
    : requestID_(std::move(requestID)),
      manifestSHA256_(std::move(manifestSHA256)),
      resultCiphertextSHA256_(std::move(resultCiphertextSHA256)),
      importingDeviceKeyID_(std::move(importingDeviceKeyID)),
      signature_(std::move(signature)),
      importedAt_(PrivateBetaOperationUTC::canonical(importedAt)),
      expiresAt_(PrivateBetaOperationUTC::canonical(expiresAt)) {
    check(PrivateBetaOperationUTC::canonical(now));
}

// Read times stay whole milliseconds: a text may name a year far beyond the range of the
// clock's finer time points.
void PrivateBetaOperationImportAcknowledgement::check(UtcMilliseconds now) const {
    // The rules run in order, and the first one that fails throws, so no record is made.
    requireRequestID(requestID_);
    requireDigest(manifestSHA256_);
    requireDigest(resultCiphertextSHA256_);
    // The device key identifier is held to the same digest rule as the two SHA-256 fields.
    requireDigest(importingDeviceKeyID_);
    // Both limits are inclusive: 32 and 16,384 bytes pass, while 31 and 16,385 fail.
    require(signature_.size() >= minimumSignatureBytes &&
            signature_.size() <= maximumSignatureBytes);
    requireLifetime(importedAt_, expiresAt_);
    // The test is strict, so a record checked at exactly its expiry millisecond is refused.
    require(now < expiresAt_);
}

PrivateBetaOperationImportAcknowledgement::PrivateBetaOperationImportAcknowledgement(
    const Json& json, std::chrono::system_clock::time_point now) {
    // The key set is built once, on first use, and is shared by every later read.
    static const KeySet keys = {
        "requestId",        "manifestSha256", "resultCiphertextSha256", "importingDeviceKeyId",
        "signatureProfile", "signature",      "importedAtUtc",          "expiresAtUtc"};
    requireKeys(json, keys);
    requestID_ = requireText(json, "requestId");
    manifestSHA256_ = requireText(json, "manifestSha256");
    resultCiphertextSHA256_ = requireText(json, "resultCiphertextSha256");
    importingDeviceKeyID_ = requireText(json, "importingDeviceKeyId");
    // Only the one profile is accepted. It is not stored, because json and canonical write the
    // constant back.
    requireConstant(json, "signatureProfile", PrivateBetaOperationProtocol::signatureProfile);
    // The size is the constructor's test, after the times.
    auto signature =
        canonicalBase64(member(json, "signature"), 0, std::numeric_limits<std::size_t>::max());
    // An empty result means the text was not accepted as canonical base64.
    require(signature.has_value());
    signature_ = std::move(*signature);
    // The times are read last, so a record with a bad identifier or signature text fails before
    // its times are parsed.
    importedAt_ = requireTime(json, "importedAtUtc");
    expiresAt_ = requireTime(json, "expiresAtUtc");
    // Only now still needs cutting. Then the same check runs as in the first constructor.
    check(PrivateBetaOperationUTC::canonical(now));
}

Json PrivateBetaOperationImportAcknowledgement::json() const {
    // The constant profile is written rather than a stored one, and the signature is written as
    // base64, so reading this object back gives an equal record.
    Json object = Json::object();
    object["requestId"] = requestID_;
    object["manifestSha256"] = manifestSHA256_;
    object["resultCiphertextSha256"] = resultCiphertextSHA256_;
    object["importingDeviceKeyId"] = importingDeviceKeyID_;
    object["signatureProfile"] = PrivateBetaOperationProtocol::signatureProfile;
    object["signature"] = base64Encode(signature_);
    object["importedAtUtc"] = PrivateBetaOperationUTC::string(importedAt_);
    object["expiresAtUtc"] = PrivateBetaOperationUTC::string(expiresAt_);
    return object;
}

std::vector<std::uint8_t> PrivateBetaOperationImportAcknowledgement::canonical(
    bool includeSignature) const {
    PrivateBetaCanonicalWriter writer;
    // The domain string comes first, then the four identifiers, the profile, the optional
    // signature text and the two times, always in this order.
    writer.addString(PrivateBetaOperationWireProtocol::importAcknowledgementDomain);
    writer.addString(requestID_);
    writer.addString(manifestSHA256_);
    writer.addString(resultCiphertextSHA256_);
    writer.addString(importingDeviceKeyID_);
    writer.addString(PrivateBetaOperationProtocol::signatureProfile);
    // The signature sits between the profile and the times, so the two forms differ in the middle,
    // not only at the end.
    if (includeSignature) writer.addString(base64Encode(signature_));
    writer.addString(PrivateBetaOperationUTC::string(importedAt_));
    writer.addString(PrivateBetaOperationUTC::string(expiresAt_));
    return writer.data();
}

std::vector<std::uint8_t> PrivateBetaOperationImportAcknowledgement::signatureMessage() const {
    // The signature cannot cover itself, so it is left out of the bytes it signs.
    return canonical(false);
}

std::string PrivateBetaOperationImportAcknowledgement::canonicalPayloadSHA256() const {
    // The hash covers the form with the signature, so two byte forms of one signature give two
    // different digests.
    return operationrecord::sha256Hex(canonical(true));
}

bool PrivateBetaOperationImportAcknowledgement::verify(
    std::span<const std::uint8_t> recordSigningPublicKeyX963) const noexcept {
    try {
        // fromX963 throws CryptoError for a key it cannot read, and the catch below turns that
        // into false.
        const P256PublicKey key = P256PublicKey::fromX963(recordSigningPublicKeyX963);
        return key.verifySignatureDER(signatureMessage(), signature_);
    } catch (const CryptoError&) {
        // A key that is not an uncompressed point on the curve verifies nothing.
        return false;
    }
}

}  // namespace kavri
