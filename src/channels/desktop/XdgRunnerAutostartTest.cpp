/*
 * Tests the login item against an entry in a scratch folder, turning it on and off, and with no
 * entry at all, where it stays off and refuses to turn on.
 */
#include "channels/desktop/XdgRunnerAutostart.hpp"

#include <gtest/gtest.h>

#include "platform/errors/SystemError.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri {
namespace {

TEST(XdgRunnerAutostartTest, TheLoginItemIsTheAutostartEntry) {
    testing::ScratchFolder scratch;
    const auto folder = scratch.path() / "autostart";
    XdgRunnerAutostart autostart(XdgAutostartEntry(folder, "/opt/kavri/kavri"));
    EXPECT_FALSE(autostart.isEnabled());
    EXPECT_EQ(autostart.status(), "notRegistered");
    autostart.enable();
    // Enabling writes the entry's file into the given autostart folder.
    EXPECT_TRUE(std::filesystem::exists(folder / XdgAutostartEntry::fileName));
    EXPECT_EQ(autostart.status(), "enabled");
    autostart.disable();
    EXPECT_FALSE(autostart.isEnabled());
}

TEST(XdgRunnerAutostartTest, WithoutAFolderItIsOffAndCannotBeTurnedOn) {
    XdgRunnerAutostart autostart(std::nullopt);
    EXPECT_FALSE(autostart.isEnabled());
    // Without an entry, the status is the base class's, which reads notRegistered here.
    EXPECT_EQ(autostart.status(), "notRegistered");
    EXPECT_THROW(autostart.enable(), SystemError);
    EXPECT_NO_THROW(autostart.disable());
}

}  // namespace
}  // namespace kavri
