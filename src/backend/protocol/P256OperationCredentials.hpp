#pragma once
// The computer's two P-256 keys of the operation protocol and the only two things the operation
// processor may do with them: derive a pair wrapping key, and sign a result record. Holds no
// mutable state; any thread, as far as the keys themselves allow.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "backend/host/CompanionSecretStoring.hpp"
#include "backend/protocol/P256AgreementKey.hpp"
#include "backend/protocol/P256SigningKey.hpp"
#include "backend/protocol/PrivateBetaPairKeyDeriving.hpp"
#include "backend/protocol/PrivateBetaRecordSigning.hpp"

namespace kavri {

class P256OperationCredentials final : public PrivateBetaPairKeyDeriving,
                                       public PrivateBetaRecordSigning {
  public:
    static constexpr std::size_t maximumSignedMessageBytes = 32'768;

    // Takes ownership of both keys; neither may be null.
    P256OperationCredentials(std::unique_ptr<const P256AgreementKey> keyAgreementKey,
                             std::unique_ptr<const P256SigningKey> recordSigningKey);

    // The computer's keys as the secret store keeps them: each under its item name
    // (PrivateBetaCredentialNamespace::keyAgreementItem, recordSigningItem) as the private key's
    // 32-byte big-endian scalar. Throws CompanionBackendError::invalidCredential when an item is
    // missing or holds no valid scalar, and what the store throws. Any thread the store allows.
    static std::shared_ptr<P256OperationCredentials> load(CompanionSecretStoring& store);

    const P256AgreementKey& keyAgreementKey() const noexcept { return *keyAgreementKey_; }
    const P256SigningKey& recordSigningKey() const noexcept { return *recordSigningKey_; }

    // The phone's key must be a 65-byte X9.63 point on P-256 (0x04 first); the agreement's
    // secret must be 32 bytes; every failure of a key or of the cryptography is
    // PrivateBetaOperationError::cryptographicFailure. A context whose digest does not read
    // gives invalidValue.
    SecretBytes derivePairWrappingKey(std::span<const std::uint8_t> peerKeyAgreementPublicKey,
                                      const PrivateBetaPairWrappingContext& context) const override;

    // A message of 1 to 32,768 bytes (else invalidValue) in, its DER signature out; every
    // failure of the key is cryptographicFailure.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const override;

  private:
    std::unique_ptr<const P256AgreementKey> keyAgreementKey_;
    std::unique_ptr<const P256SigningKey> recordSigningKey_;
};

}  // namespace kavri
