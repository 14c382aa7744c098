#pragma once
// The sealed, signed result of one operation: what the processor writes as "result.sealed", what
// the store reads back for the phone and what the wire carries in its result message. It lives
// beside the wire records because the wire codec carries it. Built only by reading its JSON
// object; immutable afterwards, so any thread may read it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class PrivateBetaEncryptedResult {
  public:
    static constexpr std::size_t minimumCiphertextBytes = 16;
    static constexpr std::size_t maximumCiphertextBytes = 16'777'216;
    static constexpr std::size_t minimumSignatureBytes = 32;
    static constexpr std::size_t maximumSignatureBytes = 16'384;
    static constexpr std::int64_t maximumLifetimeMilliseconds = 32'400'000;

    // Reads the result's object of exactly twenty text members at a time. The signature is not
    // verified and nothing is bound to a request here: the processor and the phone do that.
    // Throws PrivateBetaOperationError::invalidValue for every refusal, also once now (cut to
    // whole milliseconds) has reached the expiry.
    PrivateBetaEncryptedResult(const Json& json, std::chrono::system_clock::time_point now);

    // The object of twenty members; reads back to an equal result before the expiry.
    Json json() const;

    // Equal when the two objects write the same key-sorted JSON.
    bool operator==(const PrivateBetaEncryptedResult& other) const;

    const std::string& requestID() const noexcept { return requestID_; }
    const std::string& manifestSHA256() const noexcept { return manifestSHA256_; }
    const std::string& pairingTranscriptSHA256() const noexcept { return pairingTranscriptSHA256_; }
    // The computer's device key.
    const std::string& senderDeviceKeyID() const noexcept { return senderDeviceKeyID_; }
    // The phone's device key.
    const std::string& recipientDeviceKeyID() const noexcept { return recipientDeviceKeyID_; }
    const std::string& clientTLSKeySHA256() const noexcept { return clientTLSKeySHA256_; }
    const std::string& serverTLSKeySHA256() const noexcept { return serverTLSKeySHA256_; }
    const PrivateBetaOperationNonce& nonce() const noexcept { return nonce_; }
    const std::string& aadSHA256() const noexcept { return aadSHA256_; }
    // The sealed plaintext followed by its 16-byte tag.
    const std::vector<std::uint8_t>& ciphertext() const noexcept { return ciphertext_; }
    const std::string& ciphertextSHA256() const noexcept { return ciphertextSHA256_; }
    // A DER-encoded ECDSA P-256 SHA-256 signature of the record signature message.
    const std::vector<std::uint8_t>& recordSignature() const noexcept { return recordSignature_; }
    UtcMilliseconds createdAt() const noexcept { return createdAt_; }
    UtcMilliseconds expiresAt() const noexcept { return expiresAt_; }

  private:
    std::string requestID_;
    std::string manifestSHA256_;
    std::string pairingTranscriptSHA256_;
    std::string senderDeviceKeyID_;
    std::string recipientDeviceKeyID_;
    std::string clientTLSKeySHA256_;
    std::string serverTLSKeySHA256_;
    PrivateBetaOperationNonce nonce_{};
    std::string aadSHA256_;
    std::vector<std::uint8_t> ciphertext_;
    std::string ciphertextSHA256_;
    std::vector<std::uint8_t> recordSignature_;
    UtcMilliseconds createdAt_;
    UtcMilliseconds expiresAt_;
};

// The bytes of a member in canonical standard base64 of minimum to maximum bytes; none
// otherwise. The result's name for the rule of canonicalBase64.
inline std::optional<std::vector<std::uint8_t>> resultBase64(const Json* value, std::size_t minimum,
                                                             std::size_t maximum) {
    return canonicalBase64(value, minimum, maximum);
}

}  // namespace kavri
