/*
 * Tests the P-256 wrapper against independent vectors from the shared test data file: key
 * derivation from scalars, ECDH agreement, signature verification, and refusal of malformed public
 * keys and out-of-range scalars. Round trips through scalar(), fromScalar and fromX963 check that
 * encodings survive unchanged. Generated keys check agreement in both directions and that
 * signatures verify against their own key.
 */
#include "platform/crypto/P256.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/CryptoError.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri::p256test {
namespace {

using testing::hexBytes;
using Bytes = std::vector<std::uint8_t>;

Json p256Vectors() {
    return testing::testDataJson("crypto/platform-vectors.json").at("p256");
}

Bytes bytesOf(const P256PublicKeyX963& x963) {
    return {x963.begin(), x963.end()};
}

TEST(P256Test, ScalarsGiveTheIndependentPublicKeysAndRoundTrip) {
    const Json vectors = p256Vectors();
    for (const auto& v : vectors.at("keys")) {
        const P256PrivateKey key = P256PrivateKey::fromScalar(hexBytes(v.at("scalar")));
        EXPECT_EQ(bytesOf(key.publicKey().x963()), hexBytes(v.at("publicX963")));
        // The scalar must come back byte for byte, including any leading zero padding.
        EXPECT_EQ(key.scalar().exposedCopy(), hexBytes(v.at("scalar")));
        EXPECT_EQ(bytesOf(P256PublicKey::fromX963(hexBytes(v.at("publicX963"))).x963()),
                  hexBytes(v.at("publicX963")));
    }
}

TEST(P256Test, SharedSecretMatchesTheIndependentAgreement) {
    const auto v = p256Vectors().at("ecdh");
    const P256PrivateKey key = P256PrivateKey::fromScalar(hexBytes(v.at("scalar")));
    const P256PublicKey peer = P256PublicKey::fromX963(hexBytes(v.at("peerPublicX963")));
    EXPECT_EQ(key.sharedSecret(peer).exposedCopy(), hexBytes(v.at("sharedSecret")));
}

TEST(P256Test, GeneratedKeysAgreeFromBothSides) {
    const P256PrivateKey a = P256PrivateKey::generate(), b = P256PrivateKey::generate();
    // Both sides must reach the same secret. SecretBytes equality runs in constant time here.
    EXPECT_EQ(a.sharedSecret(b.publicKey()), b.sharedSecret(a.publicKey()));
    const P256PrivateKey again = P256PrivateKey::fromScalar(a.scalar().span());
    EXPECT_EQ(again.publicKey().x963(), a.publicKey().x963());
}

TEST(P256Test, RefusesMalformedPublicKeys) {
    const Bytes valid = hexBytes(p256Vectors().at("keys").at(0).at("publicX963"));
    Bytes compressed(valid.begin(), valid.begin() + 33);
    // The compressed prefix is 0x02 or 0x03 depending on the parity of Y, whose low bit is in the
    // last byte of the uncompressed key.
    compressed[0] = 0x02 | (valid[64] & 1);
    Bytes prefix02 = valid, prefix03 = valid;
    prefix02[0] = 0x02;
    prefix03[0] = 0x03;
    Bytes xOnly(valid.begin() + 1, valid.end());
    Bytes longer = valid;
    longer.push_back(0);
    Bytes zeros(65, 0);
    zeros[0] = 0x04;
    // Covers wrong lengths, non-0x04 prefixes, the all-zero point and a point off the curve; only
    // the last two need the on-curve check to be refused.
    const std::vector<Bytes> refused = {
        Bytes{},  xOnly,  compressed, prefix02,
        prefix03, longer, zeros,      hexBytes(p256Vectors().at("offCurveX963"))};
    for (const Bytes& bytes : refused) {
        try {
            P256PublicKey::fromX963(bytes);
            ADD_FAILURE() << "accepted a key of " << bytes.size() << " bytes";
        } catch (const CryptoError& error) {
            // Every one of these must be reported as invalidInput, not as a library failure.
            EXPECT_EQ(error.kind(), CryptoError::Case::invalidInput);
        }
    }
}

TEST(P256Test, RefusesScalarsOutsideTheGroup) {
    const Bytes order = hexBytes(p256Vectors().at("groupOrder"));
    Bytes orderMinusOne = order;
    // Decrementing the final big-endian byte gives n minus 1, since the P-256 group order does not
    // end in a zero byte.
    orderMinusOne[31] -= 1;
    EXPECT_THROW(P256PrivateKey::fromScalar(Bytes(32, 0)), CryptoError);
    EXPECT_THROW(P256PrivateKey::fromScalar(order), CryptoError);
    EXPECT_THROW(P256PrivateKey::fromScalar(Bytes(32, 0xff)), CryptoError);
    EXPECT_THROW(P256PrivateKey::fromScalar(Bytes(31, 1)), CryptoError);
    // n minus 1 is the largest scalar allowed, and it must be accepted.
    EXPECT_NO_THROW(P256PrivateKey::fromScalar(orderMinusOne));
}

TEST(P256Test, VerifiesTheIndependentSignatureAndAnswersFalseForAnyChange) {
    const auto v = p256Vectors().at("signature");
    const P256PublicKey key = P256PublicKey::fromX963(hexBytes(v.at("publicX963")));
    const Bytes message = hexBytes(v.at("message")), signature = hexBytes(v.at("signatureDER"));
    EXPECT_TRUE(key.verifySignatureDER(message, signature));

    Bytes otherMessage = message;
    otherMessage[0] ^= 1;
    Bytes flipped = signature;
    flipped[signature.size() - 1] ^= 1;
    Bytes trailing = signature;
    // One extra byte after a valid DER signature must be refused, not ignored.
    trailing.push_back(0);
    const P256PublicKey otherKey = P256PrivateKey::generate().publicKey();
    EXPECT_FALSE(key.verifySignatureDER(otherMessage, signature));
    EXPECT_FALSE(key.verifySignatureDER(message, flipped));
    EXPECT_FALSE(key.verifySignatureDER(message, trailing));
    EXPECT_FALSE(key.verifySignatureDER(message, {}));
    // Bytes that only start like a DER sequence must give false, not an exception.
    EXPECT_FALSE(key.verifySignatureDER(message, Bytes(72, 0x30)));
    EXPECT_FALSE(otherKey.verifySignatureDER(message, signature));
}

TEST(P256Test, OwnSignaturesVerify) {
    const P256PrivateKey key =
        P256PrivateKey::fromScalar(hexBytes(p256Vectors().at("keys").at(0).at("scalar")));
    // An empty message exercises the non-null pointer substitute, and 32 KiB is long enough to
    // need more than one hash block.
    for (const Bytes& message : {Bytes{}, Bytes(1, 0), Bytes(32768, 0x5a)}) {
        const Bytes signature = key.signatureDER(message);
        // 0x30 is the DER SEQUENCE tag that every encoded ECDSA signature begins with.
        EXPECT_EQ(signature[0], 0x30);
        EXPECT_TRUE(key.publicKey().verifySignatureDER(message, signature));
    }
}

}  // namespace
}  // namespace kavri::p256test
