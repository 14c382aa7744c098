#pragma once
// The analysis manifest's entry for the sealed recording record of a recording stage. An
// immutable value, safe to share between threads.

#include <cstdint>
#include <set>
#include <string>

#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

class PrivateBetaRecordingRecordDescriptor {
  public:
    // 12 MiB of plaintext and the 16-byte tag.
    static constexpr std::int64_t maximumCiphertextBytes = 12'582'928;
    // The four JSON keys of the record.
    static const std::set<std::string, std::less<>>& keys();

    // Reads a JSON object with exactly the four keys: a 12-byte nonce in canonical base64, both
    // digests 64 lower-case hexadecimal digits, ciphertextByteCount 17 to 12,582,928 (at least
    // one byte of plaintext). Throws PrivateBetaOperationError::invalidValue.
    explicit PrivateBetaRecordingRecordDescriptor(const Json& json);

    const PrivateBetaOperationNonce& nonce() const noexcept { return facts_.nonce; }
    // Travels under the key "aeadAadSha256".
    const std::string& aadSHA256() const noexcept { return facts_.aadSHA256; }
    std::int64_t ciphertextByteCount() const noexcept { return facts_.ciphertextByteCount; }
    const std::string& ciphertextSHA256() const noexcept { return facts_.ciphertextSHA256; }

    // The JSON object that the reader reads back to an equal descriptor.
    Json json() const;

    bool operator==(const PrivateBetaRecordingRecordDescriptor&) const = default;

  private:
    operationrecord::SealedBlobFacts facts_;
};

}  // namespace kavri
