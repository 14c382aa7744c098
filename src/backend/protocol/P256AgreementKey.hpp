#pragma once
// The computer's key-agreement key as the operation credentials reach it.

#include <cstdint>
#include <span>

#include "platform/crypto/P256.hpp"
#include "platform/crypto/SecretBytes.hpp"

namespace kavri {

class P256AgreementKey {
  public:
    virtual ~P256AgreementKey() = default;
    // The public key in the uncompressed X9.63 form (0x04, X, Y).
    virtual P256PublicKeyX963 publicKeyX963() const = 0;
    // The raw ECDH shared secret (the X coordinate of the shared point) with the peer's X9.63
    // public key. May throw; an unreadable peer key or one off the curve fails.
    virtual SecretBytes sharedSecret(std::span<const std::uint8_t> peerPublicKeyX963) const = 0;
};

}  // namespace kavri
