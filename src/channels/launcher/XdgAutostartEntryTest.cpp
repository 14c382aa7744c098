/*
 * Checks the entry against a scratch folder: the exact text written and removed, how program paths
 * with spaces, percent signs and shell characters are escaped in Exec, and that relative paths or
 * paths with control characters throw EINVAL and leave no file.
 */
#include "channels/launcher/XdgAutostartEntry.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <fstream>
#include <iterator>
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri {
namespace {

TEST(XdgAutostartEntryTest, EnableWritesTheEntryAndDisableRemovesIt) {
    testing::ScratchFolder scratch;
    const auto folder = scratch.path() / "config" / "autostart";
    XdgAutostartEntry entry(folder, "/opt/kavri/kavri");
    EXPECT_EQ(entry.status(), "notRegistered");
    // Disabling with no entry present must not throw.
    EXPECT_NO_THROW(entry.disable());
    entry.enable();
    EXPECT_EQ(entry.status(), "enabled");
    std::ifstream file(folder / "dk.ulvmarkhaven.kavri.desktop");
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(text,
              "[Desktop Entry]\nType=Application\nName=Kavri\nExec=\"/opt/kavri/kavri\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    // A second enable replaces the existing file without error.
    entry.enable();
    EXPECT_TRUE(entry.isEnabled());
    entry.disable();
    EXPECT_EQ(entry.status(), "notRegistered");
}

TEST(XdgAutostartEntryTest, TheProgramTravelsAsOneQuotedArgument) {
    // The expected lines are C++ literals: a dollar sign's one quoting backslash, doubled by the
    // key's escaping to two, appears as four in the source.
    const std::pair<std::string, std::string> rows[] = {
        {"/home/a b/kavri", "Exec=\"/home/a b/kavri\"\n"},
        {"/x/100%/k", "Exec=\"/x/100%%/k\"\n"},
        {"/x/$HOME/`k`", "Exec=\"/x/\\\\$HOME/\\\\`k\\\\`\"\n"},
        {"/x/\"q\"\\k", "Exec=\"/x/\\\\\"q\\\\\"\\\\\\\\k\"\n"},
    };
    for (const auto& [program, line] : rows) {
        EXPECT_NE(XdgAutostartEntry::text(program).find(line), std::string::npos) << program;
    }
}

TEST(XdgAutostartEntryTest, AProgramPathThatCannotTravelIsRefused) {
    testing::ScratchFolder scratch;
    // A relative path, a path whose newline would add a second Exec key, and a path with a tab.
    for (const std::string program : {"kavri", "/x/a\nExec=/bin/evil", "/x/\t"}) {
        XdgAutostartEntry entry(scratch.path(), program);
        EXPECT_EQ(testing::thrownErrorNumber([&] { entry.enable(); }), EINVAL) << program;
        // Each refused enable leaves no entry behind.
        EXPECT_FALSE(entry.isEnabled());
    }
}

}  // namespace
}  // namespace kavri
