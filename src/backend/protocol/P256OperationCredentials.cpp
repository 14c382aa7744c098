/*
 * Implements the computer's operation credentials. load reads both private scalars from the secret
 * store, turns a missing, mis-sized or unusable scalar into invalidCredential, and wraps each in a
 * platform key. derivePairWrappingKey checks the phone's public key for shape and curve membership
 * before the agreement key is asked, then feeds the 32-byte shared secret to the pair-key
 * derivation. sign bounds the message size and passes the message to the signing key. Any
 * exception thrown inside a key comes out as PrivateBetaOperationError::cryptographicFailure,
 * whatever the key implementation.
 */
#include "backend/protocol/P256OperationCredentials.hpp"

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/protocol/PlatformP256Keys.hpp"
#include "backend/protocol/PrivateBetaCredentialNamespace.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/P256.hpp"

namespace kavri {

namespace {
// Marked noreturn so the catch blocks that call it need no return or rethrow after it.
[[noreturn]] void cryptographicFailure() {
    throw PrivateBetaOperationError::cryptographicFailure();
}

// A missing item or a scalar of the wrong length is refused before parsing. A 32-byte scalar the
// library rejects is also turned into invalidCredential, so loading never lets a CryptoError
// through; the tests store a zero scalar and the group order. Exceptions from the store itself
// pass through.
P256PrivateKey storedKey(CompanionSecretStoring& store, const std::string& item) {
    const auto scalar = store.read(item);
    if (!scalar || scalar->size() != P256PrivateKey::scalarBytes) {
        throw CompanionBackendError::invalidCredential();
    }
    try {
        return P256PrivateKey::fromScalar(*scalar);
    } catch (const CryptoError&) {
        throw CompanionBackendError::invalidCredential();
    }
}
}  // namespace

P256OperationCredentials::P256OperationCredentials(
    std::unique_ptr<const P256AgreementKey> keyAgreementKey,
    std::unique_ptr<const P256SigningKey> recordSigningKey)
    : keyAgreementKey_(std::move(keyAgreementKey)), recordSigningKey_(std::move(recordSigningKey)) {
    // Null keys are refused here so the accessors and both operations can dereference without
    // checking.
    if (!keyAgreementKey_ || !recordSigningKey_) throw PrivateBetaOperationError::invalidValue();
}

std::shared_ptr<P256OperationCredentials> P256OperationCredentials::load(
    CompanionSecretStoring& store) {
    // The agreement item is read first; if it fails, the signing item is never read.
    auto agreement = storedKey(store, PrivateBetaCredentialNamespace::keyAgreementItem());
    auto signing = storedKey(store, PrivateBetaCredentialNamespace::recordSigningItem());
    return std::make_shared<P256OperationCredentials>(
        std::make_unique<PlatformP256AgreementKey>(std::move(agreement)),
        std::make_unique<PlatformP256SigningKey>(std::move(signing)));
}

SecretBytes P256OperationCredentials::derivePairWrappingKey(
    std::span<const std::uint8_t> peerKeyAgreementPublicKey,
    const PrivateBetaPairWrappingContext& context) const {
    // Length and prefix are checked before parsing, so a compressed point (33 bytes, 0x02 or
    // 0x03), a 65-byte value with another prefix, and an empty span all fail the same way.
    if (peerKeyAgreementPublicKey.size() != P256PublicKey::x963Bytes ||
        peerKeyAgreementPublicKey[0] != 0x04) {
        cryptographicFailure();
    }
    // Read here only to refuse a point off the curve before the key itself is asked.
    try {
        P256PublicKey::fromX963(peerKeyAgreementPublicKey);
    } catch (const CryptoError&) {
        cryptographicFailure();
    }
    SecretBytes sharedSecret;
    // Catches std::exception rather than only CryptoError, because the agreement key is an
    // interface and may throw anything; the test's locked key throws runtime_error.
    try {
        sharedSecret = keyAgreementKey_->sharedSecret(peerKeyAgreementPublicKey);
    } catch (const std::exception&) {
        cryptographicFailure();
    }
    // A secret of another length from some other key implementation is refused rather than derived
    // from (the tests try 31 and 33 bytes).
    if (sharedSecret.size() != P256PrivateKey::sharedSecretBytes) cryptographicFailure();
    // Errors from the derivation itself, such as invalidValue for the context, are not caught here
    // and pass through unchanged.
    return PrivateBetaOperationCrypto::derivePairWrappingKey(sharedSecret.span(), context);
}

std::vector<std::uint8_t> P256OperationCredentials::sign(
    std::span<const std::uint8_t> message) const {
    // Checked outside the try, so an empty or over-long message stays invalidValue instead of
    // becoming cryptographicFailure.
    if (message.empty() || message.size() > maximumSignedMessageBytes)
        throw PrivateBetaOperationError::invalidValue();
    try {
        return recordSigningKey_->signatureDER(message);
    } catch (const std::exception&) {
        cryptographicFailure();
    }
}

}  // namespace kavri
