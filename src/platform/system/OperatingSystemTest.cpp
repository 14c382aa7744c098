/*
 * Checks OperatingSystem against the machine the test runs on and, for deviceModel, against files
 * written into a scratch folder.
 */
#include "platform/system/OperatingSystem.hpp"
#include "platform/testing/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace kavri {
namespace {

TEST(OperatingSystemTest, PlatformIsKernelAndArchitectureAsTheyAre) {
    const std::string platform = OperatingSystem::platform();
    // The platform must start with "linux " and have an architecture after it; versionText must
    // hold the kernel part whether or not os-release names a distribution.
    EXPECT_EQ(platform.rfind("linux ", 0), 0u) << platform;
    EXPECT_GT(platform.size(), 6u);
    EXPECT_NE(OperatingSystem::versionText().find("Linux "), std::string::npos);
}

TEST(OperatingSystemTest, ExecutableNameIsThisTestProgram) {
    // This holds only while the test binary is built under this name.
    EXPECT_EQ(OperatingSystem::executableName(), "kavri_platform_tests");
}

TEST(OperatingSystemTest, DeviceModelIsTrimmedOrAbsent) {
    const testing::ScratchFolder scratch;
    const auto& folder = scratch.path();
    const auto write = [&](const char* name, const std::string& text) {
        std::ofstream(folder / name, std::ios::binary) << text;
        return folder / name;
    };
    EXPECT_EQ(OperatingSystem::deviceModel(write("model", "  ThinkPad X1 Carbon\n")),
              "ThinkPad X1 Carbon");
    // A file holding only a blank and a line break counts as holding nothing.
    EXPECT_EQ(OperatingSystem::deviceModel(write("blank", " \n")), std::nullopt);
    EXPECT_EQ(OperatingSystem::deviceModel(folder / "missing"), std::nullopt);
}

}  // namespace
}  // namespace kavri
