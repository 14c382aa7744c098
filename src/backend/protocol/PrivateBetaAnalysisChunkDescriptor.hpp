#pragma once
// One sealed audio chunk's entry in the analysis manifest, declared by the phone before any
// chunk is sent. An immutable value, safe to share between threads.

#include <cstdint>
#include <set>
#include <string>

#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

class PrivateBetaAnalysisChunkDescriptor {
  public:
    // The seven JSON keys of the record.
    static const std::set<std::string, std::less<>>& keys();

    // Reads a JSON object with exactly the seven keys: sequence 0-1,439; 0 <= startSample <
    // endSample, at most 480,000 samples apart; a 12-byte nonce in canonical base64; both
    // digests 64 lower-case hexadecimal digits; ciphertextByteCount 16-960,016. Throws
    // PrivateBetaOperationError::invalidValue.
    explicit PrivateBetaAnalysisChunkDescriptor(const Json& json);

    std::int64_t sequence() const noexcept { return sequence_; }
    std::int64_t startSample() const noexcept { return startSample_; }
    // Exclusive.
    std::int64_t endSample() const noexcept { return endSample_; }
    const PrivateBetaOperationNonce& nonce() const noexcept { return facts_.nonce; }
    // Travels under the key "aeadAadSha256".
    const std::string& aadSHA256() const noexcept { return facts_.aadSHA256; }
    // Ciphertext and the 16-byte tag.
    std::int64_t ciphertextByteCount() const noexcept { return facts_.ciphertextByteCount; }
    const std::string& ciphertextSHA256() const noexcept { return facts_.ciphertextSHA256; }

    // The JSON object that the reader reads back to an equal descriptor.
    Json json() const;

    bool operator==(const PrivateBetaAnalysisChunkDescriptor&) const = default;

  private:
    std::int64_t sequence_;
    std::int64_t startSample_;
    std::int64_t endSample_;
    operationrecord::SealedBlobFacts facts_;
};

}  // namespace kavri
