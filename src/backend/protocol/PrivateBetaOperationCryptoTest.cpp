#include "backend/protocol/PrivateBetaOperationCrypto.hpp"

#include <gtest/gtest.h>

#include "backend/protocol/PrivateBetaOperationError.hpp"
#include "platform/crypto/TestVectors.hpp"
#include "rules/KavriRulesError.hpp"

namespace kavri {
namespace {

using testing::hexBytes;
using Bytes = std::vector<std::uint8_t>;
using Crypto = PrivateBetaOperationCrypto;

nlohmann::json vectors() { return testing::loadVectors("protocol/sealed-operation-vectors.json"); }

Bytes bytesOf(const PrivateBetaOperationNonce& nonce) { return {nonce.begin(), nonce.end()}; }

template <typename Body>
PrivateBetaOperationError::Case operationFailure(Body body) {
    try {
        body();
    } catch (const PrivateBetaOperationError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "nothing was refused";
    return PrivateBetaOperationError::Case::invalidValue;
}

constexpr auto invalidValue = PrivateBetaOperationError::Case::invalidValue;
constexpr auto cryptographicFailure = PrivateBetaOperationError::Case::cryptographicFailure;

TEST(PrivateBetaOperationCryptoTest, NonceLayoutsMatchIndependentVectors) {
    const nlohmann::json all = vectors();
    const auto& v = all.at("nonces");
    for (const auto& entry : v.at("analysisChunk")) {
        EXPECT_EQ(bytesOf(Crypto::analysisChunkNonce(entry.at(0))), hexBytes(entry.at(1)));
    }
    for (const auto& entry : v.at("fetchedChunk")) {
        EXPECT_EQ(bytesOf(Crypto::fetchedChunkNonce(entry.at(0))), hexBytes(entry.at(1)));
    }
    EXPECT_EQ(bytesOf(Crypto::copyNameNonce(hexBytes(v.at("copyName").at(0)))), hexBytes(v.at("copyName").at(1)));
    EXPECT_EQ(bytesOf(Crypto::provisionalLinesNonce(hexBytes(v.at("provisionalLines").at(0)))),
              hexBytes(v.at("provisionalLines").at(1)));
    EXPECT_EQ(bytesOf(Crypto::recordingRecordNonce()), hexBytes(v.at("recordingRecord")));
    EXPECT_EQ(bytesOf(Crypto::resultNonce(v.at("result").at(0).get<std::string>())), hexBytes(v.at("result").at(1)));
    EXPECT_EQ(bytesOf(Crypto::resultNonce("0011223344556677" + std::string(48, 'f'))),
              hexBytes("4b5652010011223344556677"));
}

TEST(PrivateBetaOperationCryptoTest, NoncesRefuseWhatCannotBeTheirs) {
    EXPECT_EQ(operationFailure([] { Crypto::analysisChunkNonce(1440); }), invalidValue);
    EXPECT_EQ(operationFailure([] { Crypto::analysisChunkNonce(-1); }), invalidValue);
    EXPECT_EQ(operationFailure([] { Crypto::fetchedChunkNonce(4096); }), invalidValue);
    EXPECT_EQ(operationFailure([] { Crypto::fetchedChunkNonce(-1); }), invalidValue);
    EXPECT_EQ(operationFailure([] { Crypto::copyNameNonce(Bytes(7, 0)); }), invalidValue);
    EXPECT_EQ(operationFailure([] { Crypto::copyNameNonce(Bytes(9, 0)); }), invalidValue);
    EXPECT_EQ(operationFailure([] { Crypto::resultNonce(std::string(64, 'F')); }), invalidValue);
    EXPECT_EQ(operationFailure([] { Crypto::resultNonce(std::string(62, 'a')); }), invalidValue);
    try {
        Crypto::provisionalLinesNonce(Bytes(12, 0));
        ADD_FAILURE() << "a provisional lines nonce took twelve bytes";
    } catch (const KavriRulesError& error) {
        EXPECT_EQ(error.description(), "The rules refused a value: a provisional lines nonce takes eight random bytes.");
    }
}

TEST(PrivateBetaOperationCryptoTest, RecognisesCopyNameAndProvisionalLinesNonces) {
    const Bytes random(8, 0x5a);
    const Bytes copyName = bytesOf(Crypto::copyNameNonce(random));
    const Bytes lines = bytesOf(Crypto::provisionalLinesNonce(random));
    EXPECT_TRUE(Crypto::isCopyNameNonce(copyName));
    EXPECT_FALSE(Crypto::isCopyNameNonce(lines));
    EXPECT_FALSE(Crypto::isCopyNameNonce(Bytes(copyName.begin(), copyName.end() - 1)));
    Bytes longer = copyName;
    longer.push_back(0);
    EXPECT_FALSE(Crypto::isCopyNameNonce(longer));
    EXPECT_TRUE(Crypto::isProvisionalLinesNonce(lines));
    EXPECT_FALSE(Crypto::isProvisionalLinesNonce(copyName));
}

TEST(PrivateBetaOperationCryptoTest, SealAndOpenRefuseInTheProtocolsTerms) {
    const Bytes key(32, 1), nonce(12, 2), aad = {1, 2, 3}, plaintext = {9, 9, 9, 9};
    const Bytes sealed = Crypto::sealCiphertextThenTag(plaintext, key, nonce, aad);
    EXPECT_EQ(sealed.size(), plaintext.size() + 16);
    EXPECT_EQ(Crypto::openCiphertextThenTag(sealed, key, nonce, aad).exposedCopy(), plaintext);
    EXPECT_EQ(Crypto::sealCiphertextThenTag({}, key, nonce, aad).size(), 16u);
    EXPECT_TRUE(Crypto::openCiphertextThenTag(Crypto::sealCiphertextThenTag({}, key, nonce, aad), key, nonce, aad).empty());

    auto flipped = [](Bytes bytes, std::size_t index) {
        bytes[index] ^= 0x80;
        return bytes;
    };
    EXPECT_EQ(operationFailure([&] { Crypto::openCiphertextThenTag(Bytes(15, 0), key, nonce, aad); }), invalidValue);
    EXPECT_EQ(operationFailure([&] { Crypto::openCiphertextThenTag(sealed, Bytes(16, 1), nonce, aad); }), invalidValue);
    EXPECT_EQ(operationFailure([&] { Crypto::openCiphertextThenTag(sealed, key, Bytes(16, 2), aad); }), invalidValue);
    EXPECT_EQ(operationFailure([&] { Crypto::sealCiphertextThenTag(plaintext, Bytes(31, 1), nonce, aad); }), invalidValue);
    EXPECT_EQ(operationFailure([&] { Crypto::sealCiphertextThenTag(plaintext, key, Bytes(11, 2), aad); }), invalidValue);
    EXPECT_EQ(operationFailure([&] { Crypto::openCiphertextThenTag(flipped(sealed, 0), key, nonce, aad); }),
              cryptographicFailure);
    EXPECT_EQ(operationFailure([&] { Crypto::openCiphertextThenTag(flipped(sealed, 19), key, nonce, aad); }),
              cryptographicFailure);
    EXPECT_EQ(operationFailure([&] { Crypto::openCiphertextThenTag(sealed, key, flipped(nonce, 5), aad); }),
              cryptographicFailure);
    EXPECT_EQ(operationFailure([&] { Crypto::openCiphertextThenTag(sealed, key, nonce, flipped(aad, 2)); }),
              cryptographicFailure);
    EXPECT_EQ(operationFailure([&] { Crypto::openCiphertextThenTag(sealed, flipped(key, 0), nonce, aad); }),
              cryptographicFailure);
}

}  // namespace
}  // namespace kavri
