/*
 * Pins the requested locales to exactly three and checks that lookup is case-sensitive.
 */
#include "backend/pairing/CompanionPrivateBetaWireProtocol.hpp"

#include <gtest/gtest.h>

namespace kavri {
namespace {

TEST(CompanionPrivateBetaWireProtocolTest, RequestedLocalesAreExactlyTheThree) {
    const auto& locales = CompanionPrivateBetaWireProtocol::requestedLocales();
    EXPECT_EQ(locales, (std::set<std::string, std::less<>>{"auto", "da-DK", "en-GB"}));
    // A lower-case region does not match the stored locale string.
    EXPECT_FALSE(locales.contains("da-dk"));
}

}  // namespace
}  // namespace kavri
