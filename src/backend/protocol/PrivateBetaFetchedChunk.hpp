#pragma once
// The payload of "desktop_chunk": one sealed chunk of a stored recording that the computer sends
// back for a fetch. The ciphertext travels as the body frame; the payload object names it by its
// SHA-256 digest. An immutable value, safe to share between threads.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/Json.hpp"

namespace kavri {

class PrivateBetaFetchedChunk {
  public:
    static constexpr std::int64_t maximumSequence = 4'095;

    // requestID 32 lower-case hexadecimal digits; 0 <= sequence <= 4,095; ciphertext 17 to
    // 960,016 bytes (sealed audio and its tag). Throws PrivateBetaOperationWireError
    // invalidMessage.
    PrivateBetaFetchedChunk(std::string requestID, std::int64_t sequence,
                            std::vector<std::uint8_t> ciphertext);
    // Reads an object with exactly the string "requestId", the integer "sequence" and
    // "ciphertextSha256", which must be the lower-case SHA-256 of the body; checks as above.
    // Throws invalidMessage.
    PrivateBetaFetchedChunk(const Json& json, std::vector<std::uint8_t> ciphertext);

    // The payload object, without the ciphertext, which it names by its digest.
    Json json() const;

    const std::string& requestID() const noexcept { return requestID_; }
    std::int64_t sequence() const noexcept { return sequence_; }
    const std::vector<std::uint8_t>& ciphertext() const noexcept { return ciphertext_; }
    // The lower-case SHA-256 of the ciphertext, computed once as the record is made.
    const std::string& ciphertextSHA256() const noexcept { return ciphertextSHA256_; }

    bool operator==(const PrivateBetaFetchedChunk&) const = default;

  private:
    void check() const;

    std::string requestID_;
    std::int64_t sequence_ = 0;
    std::vector<std::uint8_t> ciphertext_;
    std::string ciphertextSHA256_;
};

}  // namespace kavri
