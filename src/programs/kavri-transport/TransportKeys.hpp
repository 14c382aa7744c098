#pragma once
// The computer's four P-256 keys, made once and kept in the secret store, each item the private
// key's 32-byte big-endian scalar: the record-signing and key-agreement keys under the operation
// keys' item names that the inference and recordings programs read
// (PrivateBetaCredentialNamespace::recordSigningItem, keyAgreementItem), the identity and TLS
// keys beside them ("dk.ulvmarkhaven.kavri.companion.identity.v1",
// "dk.ulvmarkhaven.kavri.companion.tls-authentication.v1"). Any thread the store allows.

#include <string>

#include "backend/host/CompanionSecretStoring.hpp"
#include "backend/pairing/PairingMessages.hpp"
#include "platform/crypto/P256.hpp"

namespace kavri {

struct TransportKeys {
    P256PrivateKey identity;
    P256PrivateKey recordSigning;
    P256PrivateKey tlsAuthentication;
    P256PrivateKey keyAgreement;

    static std::string identityItem();
    static std::string tlsAuthenticationItem();

    // The kept keys; a missing item is made and written now. An item that holds no valid
    // scalar is never replaced (a phone paired with its key would be lost): throws
    // CompanionBackendError::invalidCredential. The store's errors pass on.
    static TransportKeys ensure(CompanionSecretStoring& store);

    PairingPublicKeys publicKeys() const;
};

}  // namespace kavri
