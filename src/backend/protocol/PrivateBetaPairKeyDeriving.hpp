#pragma once
// The seam through which the operation processor derives the pair wrapping key of an
// operation without holding the computer's key-agreement key itself.

#include <cstdint>
#include <span>

#include "platform/crypto/SecretBytes.hpp"

namespace kavri {

class PrivateBetaPairWrappingContext;

class PrivateBetaPairKeyDeriving {
  public:
    virtual ~PrivateBetaPairKeyDeriving() = default;
    // The phone's key-agreement public key (X9.63 bytes) and the pairing it belongs to in, the
    // 32-byte pair wrapping key out. May throw.
    virtual SecretBytes derivePairWrappingKey(
        std::span<const std::uint8_t> peerKeyAgreementPublicKey,
        const PrivateBetaPairWrappingContext& context) const = 0;
};

}  // namespace kavri
