/*
 * Loads the computer's four P-256 keys from the secret store, or makes the missing ones, each item
 * holding the private key's raw scalar. ensureKey runs once per key in a fixed order: an item
 * present is parsed and never overwritten, and a missing one is generated, written, then logged.
 */
#include "programs/kavri-transport/TransportKeys.hpp"

#include "backend/host/CompanionBackendError.hpp"
#include "backend/protocol/PrivateBetaCredentialNamespace.hpp"
#include "logging/KavriLog.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/SecretBytes.hpp"

namespace kavri {

namespace {

std::string itemOf(std::string_view purpose) {
    const auto tag = PrivateBetaCredentialNamespace::keyApplicationTag(purpose);
    return std::string(tag.begin(), tag.end());
}

// A key's scalar in the plain vector the secret store takes and gives, wiped when it goes.
struct ScalarItem {
    std::vector<std::uint8_t> bytes;
    ~ScalarItem() { wipeBytes(bytes); }
};

P256PrivateKey ensureKey(CompanionSecretStoring& store, const std::string& item) {
    if (auto read = store.read(item)) {
        const ScalarItem kept{std::move(*read)};
        try {
            return P256PrivateKey::fromScalar(kept.bytes);
        } catch (const CryptoError&) {
            throw CompanionBackendError::invalidCredential();
        }
    }
    auto made = P256PrivateKey::generate();
    const ScalarItem scalar{made.scalar().exposedCopy()};
    // Written before the key is returned, so a later ensure reads back the same key.
    store.write(item, scalar.bytes);
    KavriLog::info("pairing", "a key of this computer was made");
    return made;
}

}  // namespace

std::string TransportKeys::identityItem() {
    return itemOf("identity");
}
std::string TransportKeys::tlsAuthenticationItem() {
    return itemOf("tls-authentication");
}

TransportKeys TransportKeys::ensure(CompanionSecretStoring& store) {
    // Braced initialisers run left to right, so the keys are ensured in this order; a store error
    // midway leaves the keys already written in place for the next call.
    return TransportKeys{ensureKey(store, identityItem()),
                         ensureKey(store, PrivateBetaCredentialNamespace::recordSigningItem()),
                         ensureKey(store, tlsAuthenticationItem()),
                         ensureKey(store, PrivateBetaCredentialNamespace::keyAgreementItem())};
}

PairingPublicKeys TransportKeys::publicKeys() const {
    // Each public key in X9.63 form, in the same order as the fields.
    return PairingPublicKeys(identity.publicKey().x963(), recordSigning.publicKey().x963(),
                             tlsAuthentication.publicKey().x963(), keyAgreement.publicKey().x963());
}

}  // namespace kavri
