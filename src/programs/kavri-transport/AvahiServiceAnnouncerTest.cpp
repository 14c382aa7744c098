#include "programs/kavri-transport/AvahiServiceAnnouncer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::avahiserviceannouncertest {
namespace {

const std::string linkType = "_kavri._tcp";
const std::string pairingType = "_kavri-pair._tcp";

const std::string absenceLine = "dnssd: the phone ports are not announced on the local network";

// libdbus reads the system bus's address once per process, so the suite points it, once, at a
// socket of its own that exists only while a test stands a bus up there.
class AvahiWithoutDaemon : public ::testing::Test {
  protected:
    static const std::filesystem::path& busSocket() {
        static const testing::ScratchFolder folder;
        static const std::filesystem::path socket = [] {
            const auto path = folder / "system-bus";
            setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path.string()).c_str(), 1);
            return path;
        }();
        return socket;
    }

    void SetUp() override { busSocket(); }

    // Announcing, withdrawing and ending all return at once, and the absence is told once.
    static void announceWithoutDaemon(const testing::CapturedLog& log) {
        {
            AvahiServiceAnnouncer announcer;
            announcer.announce({linkType, 4471, {{"v", "1"}, {"cap", "transcription"}}});
            announcer.announce({pairingType, 4470, {}});
            announcer.withdraw(pairingType);
            announcer.withdraw("_unknown._tcp");
            announcer.announce({pairingType, 4470, {}});
        }
        EXPECT_EQ(log.count(absenceLine), 1u) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(log.count("dnssd"), 1u) << ::testing::PrintToString(log.lines());
    }
};

TEST_F(AvahiWithoutDaemon, WithoutASystemBusTellsOneLineAndNeverBlocks) {
    testing::CapturedLog log;
    announceWithoutDaemon(log);
    EXPECT_EQ(log.count(absenceLine + ": the Avahi daemon cannot be reached ("), 1u);
}

TEST_F(AvahiWithoutDaemon, WithABusButNoDaemonTellsOneLineAndWaitsQuietly) {
    const std::filesystem::path daemon = "/usr/bin/dbus-daemon";
    if (!std::filesystem::exists(daemon)) GTEST_SKIP() << "no dbus-daemon to stand a bus up";
    {
        testing::ChildProgram bus(daemon,
                                  {"--session", "--nofork", "--print-address",
                                   "--address=unix:path=" + busSocket().string()},
                                  testing::ChildProgram::environmentWith({}));
        ASSERT_TRUE(bus.outputLine(std::chrono::seconds(10)).has_value()) << bus.errors();
        testing::CapturedLog log;
        announceWithoutDaemon(log);
        EXPECT_EQ(log.count(absenceLine + ": the Avahi daemon is not running"), 1u)
            << ::testing::PrintToString(log.lines());
    }
    std::filesystem::remove(busSocket());
}

// Waits (bounded) until the log holds count lines beginning with the text.
bool awaitLines(const testing::CapturedLog& log, const std::string& text, std::size_t count) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (log.count(text) < count) {
        if (std::chrono::steady_clock::now() > bound) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Needs a running Avahi daemon on the system bus, so it runs only when KAVRI_TEST_AVAHI_DAEMON
// says one is there (run this suite alone: libdbus keeps the first bus address it reads).
TEST(AvahiWithDaemon, AnnouncesUnderTheHostNameAndTakesTheAlternativeOfATakenName) {
    if (!std::getenv("KAVRI_TEST_AVAHI_DAEMON")) GTEST_SKIP() << "no Avahi daemon named";
    testing::CapturedLog log;
    {
        AvahiServiceAnnouncer first;
        first.announce({linkType, 4471, {{"v", "1"}, {"cap", "transcription"}}});
        first.announce({pairingType, 4470, {}});
        ASSERT_TRUE(awaitLines(log, "dnssd: announced " + linkType + " as ", 1))
            << ::testing::PrintToString(log.lines());
        ASSERT_TRUE(awaitLines(log, "dnssd: announced " + pairingType + " as ", 1))
            << ::testing::PrintToString(log.lines());

        // A second computer of the same name: its link takes the alternative name.
        AvahiServiceAnnouncer second;
        second.announce({linkType, 4481, {{"v", "1"}, {"cap", "transcription"}}});
        ASSERT_TRUE(awaitLines(log, "dnssd: announced " + linkType + " as ", 2))
            << ::testing::PrintToString(log.lines());
        EXPECT_EQ(log.count("dnssd: the name "), 1u) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(log.count("dnssd: announced " + linkType + " as \""), 2u);
        first.withdraw(pairingType);
        first.withdraw(linkType);
        second.withdraw(linkType);
    }
    EXPECT_TRUE(log.messages(KavriLog::Level::warning).empty())
        << ::testing::PrintToString(log.lines());
}

// Needs a daemon that its runner stops a few seconds after this test starts and then starts
// again (KAVRI_TEST_AVAHI_RESTART): one line when it goes, everything announced again when it
// returns.
TEST(AvahiWithDaemon, AnnouncesAgainWhenTheDaemonReturns) {
    if (!std::getenv("KAVRI_TEST_AVAHI_RESTART")) GTEST_SKIP() << "no restarting daemon named";
    testing::CapturedLog log;
    AvahiServiceAnnouncer announcer;
    announcer.announce({linkType, 4471, {{"v", "1"}, {"cap", "transcription"}}});
    ASSERT_TRUE(awaitLines(log, "dnssd: announced " + linkType + " as ", 1))
        << ::testing::PrintToString(log.lines());
    ASSERT_TRUE(awaitLines(log,
                           "dnssd: the phone ports are no longer announced on the local network: "
                           "the Avahi daemon went away",
                           1))
        << ::testing::PrintToString(log.lines());
    ASSERT_TRUE(
        awaitLines(log, "dnssd: the phone ports are announced on the local network again", 1))
        << ::testing::PrintToString(log.lines());
    ASSERT_TRUE(awaitLines(log, "dnssd: announced " + linkType + " as ", 2))
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.messages(KavriLog::Level::warning).size(), 1u)
        << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace kavri::avahiserviceannouncertest
