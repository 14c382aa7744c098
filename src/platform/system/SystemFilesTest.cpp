/*
 * Tests DefaultRoute and MachineInfo against files written into a scratch folder. Each case writes
 * a route table or a machine-info file, parses it, and checks the result, with the file's text in
 * any failure message. Each test also checks that a file that does not exist gives no value.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/system/DefaultRoute.hpp"
#include "platform/system/MachineInfo.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri {
namespace {

using testing::ScratchFolder;

// The title row written above each case's rows, so the rows under test are never the first line of
// the table.
const char* const routeTitles =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultRouteTest, NamesTheInterfaceOfTheBestDefaultRoute) {
    ScratchFolder scratch;
    const struct {
        const char* rows;
        std::optional<std::string> interface;
    } cases[] = {
        {"wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "wlp2s0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n",
         "wlp2s0"},
        {"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0"},  // the lower metric wins
        {"eth0\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n",
         std::nullopt},  // no default route
        {"eth0\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},  // not up
        {"eth0\tgarbage\n", std::nullopt},
        {"", std::nullopt},
    };
    // Every case rewrites the same file, so no case sees another's rows.
    for (const auto& c : cases) {
        const auto table = scratch / "route";
        // The temporary ofstream is flushed and closed at the end of this statement, before
        // interfaceName reads the file.
        std::ofstream(table) << routeTitles << c.rows;
        EXPECT_EQ(DefaultRoute::interfaceName(table.string()), c.interface) << c.rows;
    }
    // A table that cannot be opened names no interface.
    EXPECT_EQ(DefaultRoute::interfaceName((scratch / "missing").string()), std::nullopt);
}

// The cases cover double and single quotes, backslash escapes inside double quotes, an unquoted
// value, raw UTF-8 bytes, an unterminated quote, a commented-out line and an empty file.
TEST(MachineInfoTest, ReadsThePrettyHostName) {
    ScratchFolder scratch;
    const struct {
        const char* file;
        std::optional<std::string> name;
    } cases[] = {
        {"PRETTY_HOSTNAME=\"Ida's Laptop\"\nCHASSIS=laptop\n", "Ida's Laptop"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME='Kitchen \"Mac\"'\n", "Kitchen \"Mac\""},
        {"PRETTY_HOSTNAME=\"A \\\"quoted\\\" \\$name\"\n", "A \"quoted\" $name"},
        {"PRETTY_HOSTNAME=plain\n", "plain"},
        {"PRETTY_HOSTNAME=\"\xC3\x98rsted\"\n", "\xC3\x98rsted"},
        {"PRETTY_HOSTNAME=\"unterminated\n", std::nullopt},
        {"# PRETTY_HOSTNAME=\"commented\"\nCHASSIS=laptop\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto file = scratch / "machine-info";
        std::ofstream(file) << c.file;
        EXPECT_EQ(MachineInfo::prettyHostName(file.string()), c.name) << c.file;
    }
    EXPECT_EQ(MachineInfo::prettyHostName((scratch / "missing").string()), std::nullopt);
    // Only checks that the running machine yields some host name, since its value differs from
    // machine to machine.
    EXPECT_TRUE(MachineInfo::hostName().has_value());
}

}  // namespace
}  // namespace kavri
