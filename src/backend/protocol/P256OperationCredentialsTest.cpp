/*
 * Tests the operation credentials against shared test vectors and stub keys. Both sides of the
 * agreement must derive the pair key the vectors give. Malformed or off-curve peer keys, and keys
 * that throw or return secrets of the wrong length, must all become cryptographicFailure. Signing
 * must enforce its size bounds and produce signatures that verify under the signing key's public
 * key. Loading must read both store items and refuse missing or invalid scalars.
 */
#include "backend/protocol/P256OperationCredentials.hpp"

#include <gtest/gtest.h>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionMemorySecretStore.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/protocol/PlatformP256Keys.hpp"
#include "backend/protocol/PrivateBetaCredentialNamespace.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "backend/protocol/PrivateBetaPairWrappingContext.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::p256operationcredentialstest {
namespace {

using testing::hexBytes;
using Bytes = std::vector<std::uint8_t>;
using Case = PrivateBetaOperationError::Case;

// Each test reads the vector file afresh. It holds the computer's and the phone's agreement keys,
// and per operation a context and the expected pair wrapping key.
Json vectors() {
    return testing::testDataJson("protocol/sealed-operation-vectors.json");
}

P256PrivateKey keyFromVector(const Json& side) {
    return P256PrivateKey::fromScalar(hexBytes(side.at("agreementScalar")));
}

PrivateBetaPairWrappingContext contextOf(const Json& v) {
    return PrivateBetaPairWrappingContext(v.at("sessionID"), v.at("transcriptSHA256"),
                                          v.at("mobileDeviceKeyID"), v.at("desktopDeviceKeyID"));
}

// Only the agreement key matters to derivation, so the signing key is a fresh random one.
P256OperationCredentials credentials(const P256PrivateKey& agreement) {
    return P256OperationCredentials(
        std::make_unique<PlatformP256AgreementKey>(agreement),
        std::make_unique<PlatformP256SigningKey>(P256PrivateKey::generate()));
}

std::optional<Case> failure(const std::function<void()>& body) {
    return testing::thrownCase<PrivateBetaOperationError>(body);
}

// A size of zero makes sharedSecret throw, as a locked key store would. Any other size returns a
// secret of that length, which exercises the credentials' length check.
class ThrowingAgreementKey final : public P256AgreementKey {
  public:
    explicit ThrowingAgreementKey(std::size_t secretBytes) : secretBytes_(secretBytes) {}
    P256PublicKeyX963 publicKeyX963() const override { return {}; }
    SecretBytes sharedSecret(std::span<const std::uint8_t>) const override {
        if (secretBytes_ == 0) throw std::runtime_error("the key store is locked");
        return SecretBytes(secretBytes_);
    }

  private:
    std::size_t secretBytes_;
};

// Always throws, so sign can be shown to turn any key exception into cryptographicFailure.
class ThrowingSigningKey final : public P256SigningKey {
  public:
    P256PublicKeyX963 publicKeyX963() const override { return {}; }
    std::vector<std::uint8_t> signatureDER(std::span<const std::uint8_t>) const override {
        throw std::runtime_error("the key store is locked");
    }
};

TEST(P256OperationCredentialsTest, DerivesThePairKeyThePhoneDerived) {
    const Json v = vectors();
    const auto& op = v.at("transcribe");
    const P256OperationCredentials computer = credentials(keyFromVector(v.at("computer")));
    const SecretBytes key = computer.derivePairWrappingKey(
        hexBytes(v.at("phone").at("agreementPublicX963")), contextOf(op.at("context")));
    EXPECT_EQ(key.exposedCopy(), hexBytes(op.at("pairWrappingKey")));
    // Deterministic, and the same from the phone's side of the agreement.
    EXPECT_EQ(computer.derivePairWrappingKey(hexBytes(v.at("phone").at("agreementPublicX963")),
                                             contextOf(op.at("context"))),
              key);
    // The phone's private key with the computer's public key must reach the same shared secret,
    // and so the same pair key under the same context.
    const P256OperationCredentials phone = credentials(keyFromVector(v.at("phone")));
    EXPECT_EQ(phone.derivePairWrappingKey(hexBytes(v.at("computer").at("agreementPublicX963")),
                                          contextOf(op.at("context"))),
              key);
}

TEST(P256OperationCredentialsTest, RefusesPeerKeysThatAreNotUncompressedPointsOnTheCurve) {
    const Json v = vectors();
    const Bytes peer = hexBytes(v.at("phone").at("agreementPublicX963"));
    const auto context = contextOf(v.at("transcribe").at("context"));
    const P256OperationCredentials computer = credentials(keyFromVector(v.at("computer")));

    // A genuine compressed encoding of the same point: X only, with the prefix taken from the
    // parity of Y's last byte. It is a valid encoding that the credentials still refuse.
    Bytes compressed(peer.begin(), peer.begin() + 33);
    compressed[0] = 0x02 | (peer[64] & 1);
    Bytes prefix02 = peer, prefix03 = peer, offCurve = peer;
    prefix02[0] = 0x02;
    prefix03[0] = 0x03;
    // Flipping the last bit of Y keeps 65 bytes and the 0x04 prefix, so only the curve check can
    // refuse it.
    offCurve[64] ^= 0x01;
    // The first entry drops the prefix, leaving 64 bytes; the last entry is empty.
    const std::vector<Bytes> refused = {
        Bytes(peer.begin() + 1, peer.end()), compressed, prefix02, prefix03, offCurve, Bytes{}};
    for (const Bytes& key : refused) {
        EXPECT_EQ(failure([&] { computer.derivePairWrappingKey(key, context); }),
                  Case::cryptographicFailure)
            << key.size();
    }
}

TEST(P256OperationCredentialsTest, KeyFailuresBecomeCryptographicFailures) {
    const Json v = vectors();
    const Bytes peer = hexBytes(v.at("phone").at("agreementPublicX963"));
    const auto context = contextOf(v.at("transcribe").at("context"));
    // With 0 the key throws; 31 and 33 return secrets of the wrong length. The peer key is a valid
    // vector key, so each failure comes from the key and not from the peer.
    for (const std::size_t secretBytes : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
        const P256OperationCredentials broken(std::make_unique<ThrowingAgreementKey>(secretBytes),
                                              std::make_unique<ThrowingSigningKey>());
        EXPECT_EQ(failure([&] { broken.derivePairWrappingKey(peer, context); }),
                  Case::cryptographicFailure);
        // A one-byte message is within bounds, so the failure here comes from the throwing signing
        // key.
        EXPECT_EQ(failure([&] { broken.sign(Bytes(1, 0)); }), Case::cryptographicFailure);
    }
    // The signing key is present, so only the null agreement key can cause the throw.
    EXPECT_THROW(P256OperationCredentials(nullptr, std::make_unique<ThrowingSigningKey>()),
                 PrivateBetaOperationError);
}

TEST(P256OperationCredentialsTest, SignsMessagesOfOneTo32768Bytes) {
    const P256PrivateKey signingKey = P256PrivateKey::generate();
    const P256OperationCredentials credentials(
        std::make_unique<PlatformP256AgreementKey>(P256PrivateKey::generate()),
        std::make_unique<PlatformP256SigningKey>(signingKey));
    // One past each bound: 0 and 32,769 bytes are refused as invalidValue before the key is used.
    EXPECT_EQ(failure([&] { credentials.sign({}); }), Case::invalidValue);
    EXPECT_EQ(failure([&] { credentials.sign(Bytes(32'769, 1)); }), Case::invalidValue);
    for (const std::size_t size : {std::size_t{1}, std::size_t{32'768}}) {
        // Each message starts from the result signature domain, and resize then cuts it down or
        // pads it with spaces to the wanted size; at size 1 only one byte of the domain is left.
        Bytes message(PrivateBetaOperationCrypto::resultSignatureDomain.begin(),
                      PrivateBetaOperationCrypto::resultSignatureDomain.end());
        message.resize(size, 0x20);
        // Verified with the separately held public key, so the check does not depend on the
        // credentials themselves.
        EXPECT_TRUE(signingKey.publicKey().verifySignatureDER(message, credentials.sign(message)));
    }
    EXPECT_EQ(credentials.recordSigningKey().publicKeyX963(), signingKey.publicKey().x963());
}

TEST(P256OperationCredentialsTest, LoadsBothKeysFromTheirStoreItems) {
    using Names = PrivateBetaCredentialNamespace;
    // Pins both item names, so any change to either name shows up here.
    EXPECT_EQ(Names::keyAgreementItem(),
              "dk.ulvmarkhaven.kavri.companion.operation-key-agreement.v1");
    EXPECT_EQ(Names::recordSigningItem(),
              "dk.ulvmarkhaven.kavri.companion.operation-record-signing.v1");
    const P256PrivateKey agreement = P256PrivateKey::generate();
    const P256PrivateKey signing = P256PrivateKey::generate();
    CompanionMemorySecretStore store;
    // Stored as raw 32-byte scalars, the form load expects.
    store.write(Names::keyAgreementItem(), agreement.scalar().exposedCopy());
    store.write(Names::recordSigningItem(), signing.scalar().exposedCopy());
    const auto loaded = P256OperationCredentials::load(store);
    EXPECT_EQ(loaded->keyAgreementKey().publicKeyX963(), agreement.publicKey().x963());
    EXPECT_EQ(loaded->recordSigningKey().publicKeyX963(), signing.publicKey().x963());
}

TEST(P256OperationCredentialsTest, MissingOrBrokenStoredKeyIsAnInvalidCredential) {
    using Names = PrivateBetaCredentialNamespace;
    const Bytes good = P256PrivateKey::generate().scalar().exposedCopy();
    // Group order n: no key.
    const Bytes order =
        hexBytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    // In each case one or both items are missing or unusable. Where one item holds a good key, the
    // case shows that the other item alone is enough to make loading fail.
    const struct {
        const char* name;
        std::optional<Bytes> agreement;
        std::optional<Bytes> signing;
    } cases[] = {
        {"no items", std::nullopt, std::nullopt},   {"no signing key", good, std::nullopt},
        {"no agreement key", std::nullopt, good},   {"31 bytes", Bytes(31, 1), good},
        {"33 bytes", good, Bytes(33, 1)},           {"zero scalar", Bytes(32, 0), good},
        {"scalar of the group order", good, order},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // A fresh store per case, so items never carry over from one case to the next.
        CompanionMemorySecretStore store;
        if (each.agreement) store.write(Names::keyAgreementItem(), *each.agreement);
        if (each.signing) store.write(Names::recordSigningItem(), *each.signing);
        EXPECT_EQ(testing::thrownCase<CompanionBackendError>(
                      [&] { P256OperationCredentials::load(store); }),
                  CompanionBackendError::Case::invalidCredential);
    }
}

}  // namespace
}  // namespace kavri::p256operationcredentialstest
