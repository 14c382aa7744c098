/*
 * Tests the locale set as an exact match, confirmation codes against digests computed from stored
 * test vectors, that only the first ten hex digits affect the code, and that malformed digests are
 * refused with transcriptMismatch.
 */
#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "backend/host/CompanionBackendError.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/json/Json.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri {
namespace {

TEST(CompanionPrivateBetaWireProtocolTest, RequestedLocalesAreExactlyTheThree) {
    const auto& locales = CompanionPrivateBetaWireProtocol::requestedLocales();
    EXPECT_EQ(locales, (std::set<std::string, std::less<>>{"auto", "da-DK", "en-GB"}));
    // The set compares case-sensitively, so a lower-case region code is not accepted.
    EXPECT_FALSE(locales.contains("da-dk"));
}

TEST(CompanionPrivateBetaWireProtocolTest, ConfirmationCodesOfIndependentlyComputedDigests) {
    const auto vectors =
        testing::testDataJson("protocol/confirmation-code-vectors.json").at("codes");
    // Stops an empty vector list from passing the loop without checking anything.
    ASSERT_FALSE(vectors.empty());
    for (const auto& vector : vectors) {
        const auto transcript = vector.at("transcript").get<std::string>();
        // The digest is recomputed here and checked against the stored one, so both the hashing
        // and the code rule are compared with values from outside this code.
        const auto digest = Sha256::hexDigest(transcript);
        EXPECT_EQ(digest, vector.at("sha256").get<std::string>()) << transcript;
        EXPECT_EQ(CompanionPrivateBetaWireProtocol::shortAuthenticationString(digest),
                  vector.at("code").get<std::string>())
            << transcript;
    }
}

TEST(CompanionPrivateBetaWireProtocolTest, ConfirmationCodeReadsOnlyTheFirstFortyBits) {
    const std::string digest = "3fa9c07e21" + std::string(54, '0');
    EXPECT_EQ(CompanionPrivateBetaWireProtocol::shortAuthenticationString(digest), "3FA9C-07E21");
    // Zeros or fs in the remaining 54 digits give the same code.
    EXPECT_EQ(CompanionPrivateBetaWireProtocol::shortAuthenticationString("3fa9c07e21" +
                                                                          std::string(54, 'f')),
              "3FA9C-07E21");
}

TEST(CompanionPrivateBetaWireProtocolTest, ConfirmationCodeRefusesAMalformedDigest) {
    const std::string good = "3fa9c07e21" + std::string(54, '0');
    std::string withSpace = good;
    withSpace[20] = ' ';
    // Each entry breaks one rule: 63 or 65 digits, upper case, a space in the middle, empty text,
    // only ten digits, and a non-hex g.
    const std::string refused[] = {
        good.substr(0, 63),
        good + "0",
        "3FA9C07E21" + std::string(54, '0'),
        withSpace,
        "",
        good.substr(0, 10),
        "3fa9c07e2g" + std::string(54, '0'),
    };
    for (const auto& text : refused) {
        try {
            CompanionPrivateBetaWireProtocol::shortAuthenticationString(text);
            ADD_FAILURE() << text << " was accepted";
        } catch (const CompanionBackendError& error) {
            // An exception of any other type escapes this catch and fails the test.
            EXPECT_EQ(error, CompanionBackendError::transcriptMismatch()) << text;
        }
    }
}

}  // namespace
}  // namespace kavri
