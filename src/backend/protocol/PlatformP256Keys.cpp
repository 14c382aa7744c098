/*
 * Forwards both operations to the held P256PrivateKey. The agreement parses the peer's X9.63 bytes
 * first, so a malformed point throws CryptoError.
 */
#include "backend/protocol/PlatformP256Keys.hpp"

namespace kavri {

std::vector<std::uint8_t> PlatformP256SigningKey::signatureDER(
    std::span<const std::uint8_t> message) const {
    return key_.signatureDER(message);
}

SecretBytes PlatformP256AgreementKey::sharedSecret(
    std::span<const std::uint8_t> peerPublicKeyX963) const {
    return key_.sharedSecret(P256PublicKey::fromX963(peerPublicKeyX963));
}

}  // namespace kavri
