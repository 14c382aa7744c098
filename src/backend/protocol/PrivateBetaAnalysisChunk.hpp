#pragma once
// One sealed audio chunk as it arrives: the payload of a "mobile_chunk" message with the frame's
// body, which is the ciphertext itself. An immutable value, safe to share between threads.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "backend/protocol/PrivateBetaAnalysisChunkDescriptor.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

class PrivateBetaAnalysisChunk {
  public:
    // The nine JSON keys of the payload (the ciphertext and its size are not among them).
    static const std::set<std::string, std::less<>>& keys();

    // Reads the payload object and takes the body: the operation version, frame type "chunk",
    // a 32-digit request identifier, the descriptor's bounds, and a body of 16 to 960,016
    // bytes whose SHA-256 is the payload's "ciphertextSha256". Throws
    // PrivateBetaOperationError::invalidValue.
    PrivateBetaAnalysisChunk(const Json& json, std::vector<std::uint8_t> ciphertext);

    const std::string& requestID() const noexcept { return requestID_; }
    std::int64_t sequence() const noexcept { return sequence_; }
    std::int64_t startSample() const noexcept { return startSample_; }
    std::int64_t endSample() const noexcept { return endSample_; }
    const PrivateBetaOperationNonce& nonce() const noexcept { return nonce_; }
    const std::string& aadSHA256() const noexcept { return aadSHA256_; }
    const std::vector<std::uint8_t>& ciphertext() const noexcept { return ciphertext_; }
    const std::string& ciphertextSHA256() const noexcept { return ciphertextSHA256_; }

    // The payload object (without the ciphertext).
    Json json() const;

    // Equal payloads and equal ciphertexts.
    bool operator==(const PrivateBetaAnalysisChunk& other) const;

  private:
    std::string requestID_;
    std::int64_t sequence_;
    std::int64_t startSample_;
    std::int64_t endSample_;
    PrivateBetaOperationNonce nonce_;
    std::string aadSHA256_;
    std::vector<std::uint8_t> ciphertext_;
    std::string ciphertextSHA256_;
};

}  // namespace kavri
