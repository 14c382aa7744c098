/*
 * Tests SystemBoot against files written into a scratch folder. Each row creates or removes the
 * boot id and stat files and expects an identity and whether the fallback callback ran. Further
 * checks read the running system's boot identity twice and compare two readings of the continuous
 * clock. MachineInfo::machineIdentifier is checked the same way with two source files, expecting
 * the first source that gives a non-empty line to win.
 */
#include "platform/system/SystemBoot.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/system/MachineInfo.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri {
namespace {

using testing::ScratchFolder;

const char* const statText = "cpu  1 2 3 4\nintr 5\nctxt 6\nbtime 1700000000\nprocesses 7\n";

TEST(SystemBootTest, NamesTheBootBySessionElseByBootTime) {
    ScratchFolder scratch;
    const SystemBootSources sources{scratch / "boot_id", scratch / "stat"};
    // Rows cover both letter cases, a missing line break, a UUID one digit short, a wrong
    // separator, and btime values that are zero, negative, followed by junk or missing.
    const struct {
        std::optional<std::string> bootID;
        std::optional<std::string> stat;
        std::optional<std::string> identity;
        bool warned;
    } rows[] = {
        {"0b7c8f52-3e1a-4c1e-9d0a-6f3b2a1c9e77\n", statText,
         "bootsession:0b7c8f52-3e1a-4c1e-9d0a-6f3b2a1c9e77", false},
        {"0B7C8F52-3E1A-4C1E-9D0A-6F3B2A1C9E77", std::nullopt,
         "bootsession:0B7C8F52-3E1A-4C1E-9D0A-6F3B2A1C9E77", false},
        {std::nullopt, statText, "boottime:1700000000.0", true},
        {"not a uuid\n", statText, "boottime:1700000000.0", true},
        {"0b7c8f52-3e1a-4c1e-9d0a-6f3b2a1c9e7\n", statText, "boottime:1700000000.0", true},
        {"0b7c8f52x3e1a-4c1e-9d0a-6f3b2a1c9e77\n", statText, "boottime:1700000000.0", true},
        {std::nullopt, "cpu 1\nbtime 0\n", std::nullopt, true},
        {std::nullopt, "cpu 1\nbtime -5\n", std::nullopt, true},
        {std::nullopt, "cpu 1\nbtime 12x\n", std::nullopt, true},
        {std::nullopt, "cpu 1\n", std::nullopt, true},
        {std::nullopt, std::nullopt, std::nullopt, true},
    };
    for (const auto& row : rows) {
        // Both files are removed before each row so nothing from the previous row leaks in;
        // removing a missing file just answers false.
        std::filesystem::remove(sources.bootID);
        std::filesystem::remove(sources.stat);
        if (row.bootID) std::ofstream(sources.bootID) << *row.bootID;
        if (row.stat) std::ofstream(sources.stat) << *row.stat;
        bool warned = false;
        EXPECT_EQ(SystemBoot::systemBootIdentity([&] { warned = true; }, sources), row.identity)
            << row.bootID.value_or("-") << " " << row.stat.value_or("-");
        // warned must be true whenever the UUID source fails, even when stat then fails too.
        EXPECT_EQ(warned, row.warned) << row.bootID.value_or("-");
    }
}

TEST(SystemBootTest, TheRunningSystemsBootIsNamedTheSameTwice) {
    // Two readings within one boot must match, and the running system must offer at least one
    // readable source.
    const auto first = SystemBoot::systemBootIdentity();
    EXPECT_EQ(first, SystemBoot::systemBootIdentity());
    ASSERT_TRUE(first.has_value());
    const auto before = SystemBoot::continuousNanoseconds();
    EXPECT_GE(SystemBoot::continuousNanoseconds(), before);
    // The clock has run since boot, so a zero reading would mean the call failed.
    EXPECT_GT(before, 0u);
}

TEST(MachineInfoTest, MachineIdentifierFromTheFirstSourceThatHasOne) {
    ScratchFolder scratch;
    const auto first = scratch / "machine-id", second = scratch / "dbus-machine-id";
    const struct {
        std::optional<std::string> first;
        std::optional<std::string> second;
        std::optional<std::string> identifier;
    } rows[] = {
        {"4f3c2a1b0e9d8c7b6a5f4e3d2c1b0a99\n", "other\n", "4f3c2a1b0e9d8c7b6a5f4e3d2c1b0a99"},
        {"no-line-break", std::nullopt, "no-line-break"},
        {std::nullopt, "from-dbus\n", "from-dbus"},
        {"\n", "from-dbus\n", "from-dbus"},
        {"", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    // Rows expect a line break to be dropped, an empty or bare line break in the first file to
    // pass on to the second, and none when neither file gives text.
    for (const auto& row : rows) {
        std::filesystem::remove(first);
        std::filesystem::remove(second);
        if (row.first) std::ofstream(first) << *row.first;
        if (row.second) std::ofstream(second) << *row.second;
        EXPECT_EQ(MachineInfo::machineIdentifier({first, second}), row.identifier)
            << row.first.value_or("-");
    }
}

}  // namespace
}  // namespace kavri
