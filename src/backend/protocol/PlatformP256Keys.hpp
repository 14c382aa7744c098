#pragma once
// The two key interfaces of the operation credentials over private keys held in this process.
// Where the keys are kept is the key store's affair; these only perform the operations.

#include "backend/protocol/P256AgreementKey.hpp"
#include "backend/protocol/P256SigningKey.hpp"
#include "platform/crypto/P256.hpp"

namespace kavri {

class PlatformP256SigningKey final : public P256SigningKey {
  public:
    explicit PlatformP256SigningKey(P256PrivateKey key) : key_(std::move(key)) {}
    P256PublicKeyX963 publicKeyX963() const override { return key_.publicKey().x963(); }
    // Throws CryptoError when the library fails.
    std::vector<std::uint8_t> signatureDER(std::span<const std::uint8_t> message) const override;

  private:
    P256PrivateKey key_;
};

class PlatformP256AgreementKey final : public P256AgreementKey {
  public:
    explicit PlatformP256AgreementKey(P256PrivateKey key) : key_(std::move(key)) {}
    P256PublicKeyX963 publicKeyX963() const override { return key_.publicKey().x963(); }
    // Throws CryptoError: invalidInput for a peer key that is not an X9.63 point on P-256.
    SecretBytes sharedSecret(std::span<const std::uint8_t> peerPublicKeyX963) const override;

  private:
    P256PrivateKey key_;
};

}  // namespace kavri
