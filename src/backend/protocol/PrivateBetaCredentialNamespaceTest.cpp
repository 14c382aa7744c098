/*
 * Checks the tag layout of fixed prefix, purpose and version suffix, including an empty purpose
 * and the byte count of the result.
 */
#include "backend/protocol/PrivateBetaCredentialNamespace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavri {
namespace {

TEST(PrivateBetaCredentialNamespaceTest, TagIsPrefixPurposeAndVersion) {
    const auto tag = PrivateBetaCredentialNamespace::keyApplicationTag("signing");
    EXPECT_EQ(std::string(tag.begin(), tag.end()), "dk.ulvmarkhaven.kavri.companion.signing.v1");
    // Seven bytes of purpose plus the 32-byte prefix and the 3-byte suffix.
    EXPECT_EQ(tag.size(), 7u + 35u);
    const auto empty = PrivateBetaCredentialNamespace::keyApplicationTag("");
    EXPECT_EQ(std::string(empty.begin(), empty.end()), "dk.ulvmarkhaven.kavri.companion..v1");
    // The purpose's two escaped bytes add two to the 35 fixed bytes, so length is counted in bytes
    // as given.
    EXPECT_EQ(PrivateBetaCredentialNamespace::keyApplicationTag("\xc3\xa9").size(), 37u);
    EXPECT_EQ(PrivateBetaCredentialNamespace::installationSentinelFileName,
              "installation-v2.sentinel");
}

}  // namespace
}  // namespace kavri
