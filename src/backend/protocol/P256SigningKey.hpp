#pragma once
// The computer's record-signing key as the operation credentials reach it.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/crypto/P256.hpp"

namespace kavri {

class P256SigningKey {
  public:
    virtual ~P256SigningKey() = default;
    // The public key in the uncompressed X9.63 form (0x04, X, Y).
    virtual P256PublicKeyX963 publicKeyX963() const = 0;
    // An ECDSA P-256 signature of the message (hashed with SHA-256), DER-encoded. May throw.
    virtual std::vector<std::uint8_t> signatureDER(std::span<const std::uint8_t> message) const = 0;
};

}  // namespace kavri
