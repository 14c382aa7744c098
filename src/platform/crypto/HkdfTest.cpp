/*
 * Checks Hkdf::sha256 against vectors from the shared test data file, and checks its bounds on
 * output length and keying material.
 */
#include "platform/crypto/Hkdf.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/CryptoError.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri {
namespace {

using testing::hexBytes;

TEST(HkdfTest, MatchesIndependentVectors) {
    const auto vectors = testing::testDataJson("crypto/platform-vectors.json").at("hkdf");
    // Guards against a data file that was trimmed, which would let the loop pass while checking
    // nothing.
    ASSERT_GE(vectors.size(), 4u);
    for (const auto& v : vectors) {
        const SecretBytes okm = Hkdf::sha256(hexBytes(v.at("ikm")), hexBytes(v.at("salt")),
                                             hexBytes(v.at("info")), v.at("length"));
        EXPECT_EQ(okm.exposedCopy(), hexBytes(v.at("okm"))) << v.at("okm");
    }
}

TEST(HkdfTest, RefusesImpossibleLengthsAndEmptyKeyingMaterial) {
    const std::vector<std::uint8_t> ikm(32, 7);
    EXPECT_THROW(Hkdf::sha256(ikm, {}, {}, 0), CryptoError);
    EXPECT_THROW(Hkdf::sha256(ikm, {}, {}, Hkdf::maximumSha256Length + 1), CryptoError);
    EXPECT_THROW(Hkdf::sha256({}, ikm, {}, 32), CryptoError);
    // The largest allowed length, 8,160 bytes, must still derive in full, so the limit is exact
    // and not off by one.
    EXPECT_EQ(Hkdf::sha256(ikm, {}, {}, Hkdf::maximumSha256Length).size(),
              Hkdf::maximumSha256Length);
}

}  // namespace
}  // namespace kavri
