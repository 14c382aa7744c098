/*
 * Checks the hasher against known SHA-256 answers, and that feeding "a" then "bc" gives the same
 * digest as hashing "abc" in one call.
 */
#include "platform/crypto/Sha256.hpp"

#include <gtest/gtest.h>

namespace kavri {
namespace {

TEST(Sha256Test, KnownAnswers) {
    EXPECT_EQ(Sha256::hexDigest(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::hexDigest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 pieces;
    pieces.update("a");
    pieces.update("bc");
    EXPECT_EQ(lowerHex(pieces.finish()), Sha256::hexDigest("abc"));
}

}  // namespace
}  // namespace kavri
