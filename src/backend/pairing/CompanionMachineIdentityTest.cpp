/*
 * Checks tags against digests listed in a test data file and checks that absent and empty
 * identifiers are refused. Also checks this computer's tag bytes and pins the fixed service ports
 * and types.
 */
#include "backend/pairing/CompanionMachineIdentity.hpp"

#include <gtest/gtest.h>

#include "platform/errors/SystemError.hpp"
#include "platform/system/MachineInfo.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri {
namespace {

TEST(CompanionMachineIdentityTest, TagsMatchIndependentlyComputedDigests) {
    const auto vectors = testing::testDataJson("pairing/machine-tag-vectors.json");
    // The vectors must have been computed with the same label, or they prove nothing.
    EXPECT_EQ(vectors["label"].get<std::string>(), CompanionMachineIdentity::label);
    for (const auto& vector : vectors["vectors"]) {
        const auto identifier = testing::hexBytes(vector["identifierHex"]);
        EXPECT_EQ(CompanionMachineIdentity::tag(std::span<const std::uint8_t>(identifier)),
                  vector["tag"].get<std::string>())
            << vector["identifierHex"];
    }
    EXPECT_EQ(CompanionMachineIdentity::tag(std::nullopt), std::nullopt);
    EXPECT_EQ(CompanionMachineIdentity::tag(std::span<const std::uint8_t>()), std::nullopt);
}

TEST(CompanionMachineIdentityTest, ThisComputersTagIsTheTextOfItsIdentifiersTag) {
    const auto identifier = MachineInfo::machineIdentifier();
    // Without a machine identifier on this computer, only the throw can be checked.
    if (!identifier) {
        EXPECT_THROW(CompanionMachineIdentity::systemTagBytes(), SystemError);
        return;
    }
    const auto bytes = CompanionMachineIdentity::systemTagBytes();
    const auto tag = CompanionMachineIdentity::tag(
        std::span(reinterpret_cast<const std::uint8_t*>(identifier->data()), identifier->size()));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), tag);
    // 64 hex digits: two for each byte of a 32-byte SHA-256 digest.
    EXPECT_EQ(bytes.size(), 64u);
}

TEST(CompanionMachineIdentityTest, ServicePortsAndTypes) {
    // Ports and service types are pinned so that any change to them shows up here.
    EXPECT_EQ(CompanionServicePorts::pairing, 4470);
    EXPECT_EQ(CompanionServicePorts::operation, 4471);
    EXPECT_EQ(CompanionServiceType::pairing, "_kavri-pair._tcp");
    EXPECT_EQ(CompanionServiceType::operation, "_kavri._tcp");
}

}  // namespace
}  // namespace kavri
