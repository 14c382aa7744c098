/*
 * Tests AES-256-GCM against vectors from a test-data file and checks that each altered input is
 * refused with the expected CryptoError case. It also covers the empty plaintext, reuse of one
 * SecretBytes buffer over a run of opens, and wiping of caller memory on a refused open.
 */
#include "platform/crypto/Aes256Gcm.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/CryptoError.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::aes256gcmtest {
namespace {

using testing::hexBytes;
using Bytes = std::vector<std::uint8_t>;

std::optional<CryptoError::Case> openFailure(const Bytes& sealed, const Bytes& key,
                                             const Bytes& nonce, const Bytes& aad) {
    // Reports the CryptoError case that open throws, through testing::thrownCase, so each check
    // can name the exact refusal.
    return testing::thrownCase<CryptoError>([&] { Aes256Gcm::open(sealed, key, nonce, aad); });
}

TEST(Aes256GcmTest, SealsAndOpensIndependentVectors) {
    const auto vectors = testing::testDataJson("crypto/platform-vectors.json").at("aesGcm");
    // At least five vectors are required because the next test reads the one at index 4.
    ASSERT_GE(vectors.size(), 5u);
    for (const auto& v : vectors) {
        const Bytes key = hexBytes(v.at("key")), nonce = hexBytes(v.at("nonce")),
                    aad = hexBytes(v.at("aad"));
        const Bytes plaintext = hexBytes(v.at("plaintext")), sealed = hexBytes(v.at("sealed"));
        EXPECT_EQ(Aes256Gcm::seal(plaintext, key, nonce, aad), sealed);
        EXPECT_EQ(Aes256Gcm::open(sealed, key, nonce, aad).exposedCopy(), plaintext);
    }
}

TEST(Aes256GcmTest, RefusesEveryAlteredInput) {
    const auto v = testing::testDataJson("crypto/platform-vectors.json").at("aesGcm").at(4);
    const Bytes key = hexBytes(v.at("key")), nonce = hexBytes(v.at("nonce")),
                aad = hexBytes(v.at("aad"));
    const Bytes sealed = hexBytes(v.at("sealed"));
    auto flipped = [](Bytes bytes, std::size_t index) {
        bytes[index] ^= 0x01;
        return bytes;
    };
    using Case = CryptoError::Case;
    // One bit is flipped in the first ciphertext byte, then in the last tag byte; both must fail
    // the tag check.
    EXPECT_EQ(openFailure(flipped(sealed, 0), key, nonce, aad), Case::authenticationFailed);
    EXPECT_EQ(openFailure(flipped(sealed, sealed.size() - 1), key, nonce, aad),
              Case::authenticationFailed);
    EXPECT_EQ(openFailure(sealed, flipped(key, 31), nonce, aad), Case::authenticationFailed);
    EXPECT_EQ(openFailure(sealed, key, flipped(nonce, 11), aad), Case::authenticationFailed);
    EXPECT_EQ(openFailure(sealed, key, nonce, flipped(aad, 0)), Case::authenticationFailed);
    EXPECT_EQ(openFailure(sealed, key, nonce, {}), Case::authenticationFailed);
    // Dropping the last byte still leaves at least 16 bytes. The last 16 are then read as a tag
    // that begins inside the ciphertext, so verification fails rather than the length check.
    EXPECT_EQ(openFailure(Bytes(sealed.begin(), sealed.end() - 1), key, nonce, aad),
              Case::authenticationFailed);
    // Fifteen bytes cannot hold a tag, and a 31-byte key or 13-byte nonce fails start's length
    // check, so these give invalidInput.
    EXPECT_EQ(openFailure(Bytes(15, 0), key, nonce, aad), Case::invalidInput);
    EXPECT_EQ(openFailure(sealed, Bytes(31, 0), nonce, aad), Case::invalidInput);
    EXPECT_EQ(openFailure(sealed, key, Bytes(13, 0), aad), Case::invalidInput);
    EXPECT_THROW(Aes256Gcm::seal({}, Bytes(33, 0), nonce, aad), CryptoError);
    EXPECT_THROW(Aes256Gcm::seal({}, key, Bytes(11, 0), aad), CryptoError);
}

TEST(Aes256GcmTest, EmptyPlaintextSealsToTheTagAlone) {
    const Bytes key(32, 1), nonce(12, 2);
    const Bytes sealed = Aes256Gcm::seal({}, key, nonce, {});
    // With no plaintext, the sealed form is exactly the 16-byte tag.
    EXPECT_EQ(sealed.size(), Aes256Gcm::tagBytes);
    EXPECT_TRUE(Aes256Gcm::open(sealed, key, nonce, {}).empty());
}

TEST(Aes256GcmTest, OneBufferTakesARunOfSealsAndIsEmptiedByAFailure) {
    const Bytes key(32, 1), nonce(12, 2), aad = {7};
    const Bytes longer(1000, 0x61), shorter(10, 0x62);
    SecretBytes buffer;
    Aes256Gcm::open(Aes256Gcm::seal(longer, key, nonce, aad), key, nonce, aad, buffer);
    EXPECT_EQ(buffer.exposedCopy(), longer);
    // The second, shorter open shrinks the same buffer to ten bytes.
    Aes256Gcm::open(Aes256Gcm::seal(shorter, key, nonce, aad), key, nonce, aad, buffer);
    EXPECT_EQ(buffer.exposedCopy(), shorter);

    Bytes tampered = Aes256Gcm::seal(longer, key, nonce, aad);
    tampered[3] ^= 1;
    // A flipped ciphertext byte fails only at the tag check, after decryption into the buffer; the
    // buffer must still come back empty.
    EXPECT_THROW(Aes256Gcm::open(tampered, key, nonce, aad, buffer), CryptoError);
    EXPECT_TRUE(buffer.empty());
    Aes256Gcm::open(Aes256Gcm::seal(shorter, key, nonce, aad), key, nonce, aad, buffer);
    // Three bytes are shorter than a tag; the invalidInput path empties the buffer as well.
    EXPECT_THROW(Aes256Gcm::open(Bytes(3, 0), key, nonce, aad, buffer), CryptoError);
    EXPECT_TRUE(buffer.empty());
}

TEST(Aes256GcmTest, OpeningIntoCallerMemoryWipesItOnAFailure) {
    const Bytes key(32, 1), nonce(12, 2), aad = {7};
    const Bytes plaintext(100, 0x61);
    Bytes sealed = Aes256Gcm::seal(plaintext, key, nonce, aad);
    Bytes opened(100);
    Aes256Gcm::openInto(sealed, key, nonce, aad, opened);
    EXPECT_EQ(opened, plaintext);
    // The whole body decrypts before the tag is judged: the refused bytes are wiped.
    sealed.back() ^= 1;
    EXPECT_THROW(Aes256Gcm::openInto(sealed, key, nonce, aad, opened), CryptoError);
    // All 100 decrypted bytes must read as zero after the refusal, so the wipe covered the whole
    // buffer.
    EXPECT_EQ(opened, Bytes(100, 0));
    Bytes shorter(99);
    // A 99-byte buffer for a 100-byte body throws invalidInput before any decryption starts.
    EXPECT_THROW(Aes256Gcm::openInto(sealed, key, nonce, aad, shorter), CryptoError);
}

}  // namespace
}  // namespace kavri::aes256gcmtest
