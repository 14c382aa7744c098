#pragma once
// The reading pattern shared by the sealed-operation records of this folder: an object with
// exactly its key set, members looked up by key, each refusal an invalidValue.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "platform/json/Json.hpp"
#include "platform/json/JsonMember.hpp"

namespace kavri::operationrecord {

using KeySet = std::set<std::string, std::less<>>;

// Throws PrivateBetaOperationError::invalidValue.
[[noreturn]] void refuse();
void require(bool condition);

// True when value is an object whose keys are exactly the given set.
bool hasExactKeys(const Json& value, const KeySet& keys);
// The member as an exact integer, or a refusal.
std::int64_t requireInt(const Json& object, std::string_view key);
// The member as text, or a refusal.
const std::string& requireText(const Json& object, std::string_view key);
// The member as canonical base64 of exactly 12 bytes, or a refusal.
PrivateBetaOperationNonce requireNonce(const Json& object, std::string_view key);
// What every descriptor of a sealed blob declares, read in this order: "nonce" (canonical base64 of
// 12 bytes), "aeadAadSha256" (text), "ciphertextByteCount" (exact integer), "ciphertextSha256"
// (text). Bounds are the reader's own.
struct SealedBlobFacts {
    PrivateBetaOperationNonce nonce{};
    std::string aadSHA256;
    std::int64_t ciphertextByteCount = 0;
    std::string ciphertextSHA256;

    static SealedBlobFacts read(const Json& object);
    // Both digests are 64 lower-case hexadecimal digits.
    bool hasDigests() const noexcept;
    // Writes the four members into an object.
    void write(Json& object) const;

    bool operator==(const SealedBlobFacts&) const = default;
};

// A digest text of 64 lower-case hexadecimal digits.
bool isDigest(std::string_view text) noexcept;
// The SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace kavri::operationrecord
