#pragma once
// The payload of "mobile_import_ack": the phone's signed statement that it imported the sealed
// result of one operation. An immutable value, safe to share between threads.
//
// Whether it closes an operation is the operation store's judgement, never this record's: it
// must verify under the record-signing key of the phone that the pairing trust names, and its
// resultCiphertextSHA256 must equal the digest of the result this computer sealed. ECDSA lets
// (r, n - s) verify wherever (r, s) does, and canonicalPayloadSHA256 covers the signature, so
// one acknowledgement may arrive under two digests: that digest names this message (the
// completion quotes it as received) and must never be used to tell whether an operation was
// acknowledged. No signature is normalised.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class PrivateBetaOperationImportAcknowledgement {
  public:
    static constexpr std::size_t minimumSignatureBytes = 32;
    static constexpr std::size_t maximumSignatureBytes = 16'384;

    // Cuts both times to whole milliseconds, then checks: requestID 32 lower-case hexadecimal
    // digits; manifestSHA256, resultCiphertextSHA256 and importingDeviceKeyID 64; a signature of
    // 32 to 16,384 bytes (its form is judged only by verify); 0 < expiresAt - importedAt <=
    // 32,400 s; now (cut) earlier than expiresAt. Throws PrivateBetaOperationWireError
    // invalidMessage.
    PrivateBetaOperationImportAcknowledgement(std::string requestID, std::string manifestSHA256,
                                              std::string resultCiphertextSHA256,
                                              std::string importingDeviceKeyID,
                                              std::vector<std::uint8_t> signature,
                                              std::chrono::system_clock::time_point importedAt,
                                              std::chrono::system_clock::time_point expiresAt,
                                              std::chrono::system_clock::time_point now);
    // Reads an object with exactly the eight keys: the four identifiers as strings,
    // "signatureProfile" "ecdsa-p256-sha256-der-v1", "signature" in canonical standard base64,
    // "importedAtUtc" and "expiresAtUtc" in the one UTC text; then checks as above. Throws
    // invalidMessage.
    PrivateBetaOperationImportAcknowledgement(const Json& json,
                                              std::chrono::system_clock::time_point now);

    // The payload object; reads back to an equal record while now is before expiry.
    Json json() const;

    // The length-prefixed fields: profile, domain, the four identifiers, the signature profile,
    // the signature's base64 text when asked for, and both times as UTC text. Without the
    // signature it is 416 bytes long.
    std::vector<std::uint8_t> canonical(bool includeSignature) const;
    // The bytes the phone signs: the canonical form without the signature.
    std::vector<std::uint8_t> signatureMessage() const;
    // The SHA-256 of the canonical form with the signature, 64 lower-case hexadecimal digits.
    std::string canonicalPayloadSHA256() const;

    // True exactly when the signature is a DER-encoded ECDSA P-256 signature of the signature
    // message (hashed with SHA-256) under the key: an uncompressed X9.63 point on P-256 (65
    // bytes, 0x04 first). Any other key, raw r and s, malformed DER or trailing bytes answer
    // false. Never throws. Any thread.
    bool verify(std::span<const std::uint8_t> recordSigningPublicKeyX963) const noexcept;

    const std::string& requestID() const noexcept { return requestID_; }
    const std::string& manifestSHA256() const noexcept { return manifestSHA256_; }
    const std::string& resultCiphertextSHA256() const noexcept { return resultCiphertextSHA256_; }
    const std::string& importingDeviceKeyID() const noexcept { return importingDeviceKeyID_; }
    const std::vector<std::uint8_t>& signature() const noexcept { return signature_; }
    UtcMilliseconds importedAt() const noexcept { return importedAt_; }
    UtcMilliseconds expiresAt() const noexcept { return expiresAt_; }

    bool operator==(const PrivateBetaOperationImportAcknowledgement&) const = default;

  private:
    void check(UtcMilliseconds now) const;

    std::string requestID_;
    std::string manifestSHA256_;
    std::string resultCiphertextSHA256_;
    std::string importingDeviceKeyID_;
    std::vector<std::uint8_t> signature_;
    UtcMilliseconds importedAt_;
    UtcMilliseconds expiresAt_;
};

}  // namespace kavri
