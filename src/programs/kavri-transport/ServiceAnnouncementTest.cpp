/*
 * Checks that the transport service announces its link and pairing ports through the
 * ServiceAnnouncing seam as its backend and pairing window come and go, and that the Avahi
 * announcer reports a missing bus or daemon in one log line without blocking. RecordingAnnouncer
 * holds what is announced now, by type, and AnnouncedService wires it into a TransportService
 * whose event callback confirms pairing codes and signals a finished pairing. The Avahi suites
 * point libdbus at a scratch socket once per process, before any announcer reads the bus address.
 * The daemon-backed tests run only when an environment variable says a daemon is there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "backend/host/CompanionMemorySecretStore.hpp"
#include "backend/pairing/PersistentPairingReplayLedger.hpp"
#include "backend/pairing/testing/PairingTestPhone.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/system/CountingSignal.hpp"
#include "platform/system/TcpSockets.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri-transport/AvahiServiceAnnouncer.hpp"
#include "programs/kavri-transport/TransportService.hpp"

namespace kavri::serviceannouncementtest {
namespace {

// The type that follows the backend: announced while it runs, with the link port.
const std::string linkType = "_kavri._tcp";
// The type that follows the pairing window, announced with the pairing port and an empty TXT
// record.
const std::string pairingType = "_kavri-pair._tcp";

// Keeps what is announced now and counts every call.
class RecordingAnnouncer final : public ServiceAnnouncing {
  public:
    // insert_or_assign replaces any earlier announcement of the same type, as the seam's contract
    // asks; the counter still grows on every call, which lets a test see that a repeat announce
    // never happened.
    void announce(const ServiceAnnouncement& announcement) noexcept override {
        std::lock_guard hold(lock_);
        announced_.insert_or_assign(announcement.type, announcement);
        ++announcements_;
    }
    // Withdrawing a type that is not held erases nothing but still wakes a waiter, which then
    // rechecks.
    void withdraw(const std::string& type) noexcept override {
        {
            std::lock_guard hold(lock_);
            announced_.erase(type);
        }
        // Released after the lock is let go, so a woken awaitWithdrawn can read announced_ at
        // once.
        withdrawn_.release();
    }

    // Returns a copy, so callers compare a snapshot without holding the lock.
    std::map<std::string, ServiceAnnouncement> announced() const {
        std::lock_guard hold(lock_);
        return announced_;
    }
    int announcements() const {
        std::lock_guard hold(lock_);
        return announcements_;
    }
    // Waits until the type is no longer announced (each withdrawal wakes the wait).
    bool awaitWithdrawn(const std::string& type) {
        // One bound for the whole wait: withdrawals of other types wake the loop, but they do not
        // extend the ten seconds.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (announced().contains(type)) {
            // Each wakeup uses up one release; false once the bound passes with the type still
            // announced.
            if (!withdrawn_.tryAcquireUntil(bound)) return false;
        }
        return true;
    }

  private:
    mutable std::mutex lock_;
    std::map<std::string, ServiceAnnouncement> announced_;
    int announcements_ = 0;
    CountingSignal withdrawn_;
};

// One service with its own scratch state, in-memory secrets, a test phone and the recording
// announcer.
struct AnnouncedService {
    testing::ScratchFolder folder;
    CompanionApplicationSupportLayout layout{folder / "kavri"};
    CompanionMemorySecretStore secrets;
    testing::PairingTestPhone phone;
    CountingSignal paired;
    std::shared_ptr<RecordingAnnouncer> announcer = std::make_shared<RecordingAnnouncer>();
    std::shared_ptr<TransportService> service;

    AnnouncedService() {
        // Ports of 0 are passed; the tests read the bound ports back from linkPort and pairingPort
        // rather than assuming numbers.
        TransportService::Parts parts{
            layout,
            std::make_shared<TransportKeys>(TransportKeys::ensure(secrets)),
            std::make_shared<PrivateBetaPersistentOperationStore>(layout.sealedJobs),
            std::make_shared<PersistentPairingReplayLedger>(layout.state / "pairing-replay.json"),
            nullptr,
            nullptr,
            nullptr,
            TransportPorts{"127.0.0.1", 0, 0},
            [this](const std::string& event) {
                // Confirms each shown pairing code as matching, so a pairing completes with no one
                // at the screen; the reply is ignored.
                if (event.find("pairing_code") != std::string::npos) {
                    service->confirmCodesMatch([](std::optional<bool>) {});
                }
                // Lets a test wait on the pairing's end instead of polling.
                if (event.find("\"paired\"") != std::string::npos) paired.release();
            }};
        // Set after the brace initialisation, since announcer is not among the fields given in
        // order.
        parts.announcer = announcer;
        service = std::make_shared<TransportService>(std::move(parts));
    }

    // Calls a member that answers through a FlagReply and returns the answer; it reads the answer
    // only after the call returns, so a reply not given by then, or a reply of nullopt, counts as
    // false.
    bool ask(void (TransportService::*call)(DesktopTransportService::FlagReply)) {
        std::optional<bool> answer;
        (service.get()->*call)([&](std::optional<bool> value) { answer = value; });
        return answer.value_or(false);
    }
};

TEST(TransportAnnouncements, FollowTheBackendAndThePairingWindow) {
    AnnouncedService rig;
    EXPECT_TRUE(rig.announcer->announced().empty());

    ASSERT_TRUE(rig.ask(&TransportService::startBackend));
    // The link announcement carries its TXT entries in this order, and operator== compares them in
    // order.
    const ServiceAnnouncement link{
        linkType, *rig.service->linkPort(), {{"v", "1"}, {"cap", "transcription"}}};
    EXPECT_EQ(rig.announcer->announced(),
              (std::map<std::string, ServiceAnnouncement>{{linkType, link}}));
    // A backend already running is not announced again.
    ASSERT_TRUE(rig.ask(&TransportService::startBackend));
    // Still 1 after two starts: the second start did not call announce.
    EXPECT_EQ(rig.announcer->announcements(), 1);

    ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
    const ServiceAnnouncement pairing{pairingType, *rig.service->pairingPort(), {}};
    EXPECT_EQ(rig.announcer->announced(), (std::map<std::string, ServiceAnnouncement>{
                                              {linkType, link}, {pairingType, pairing}}));

    // Closing the window withdraws only the pairing service; a new window announces it again.
    ASSERT_TRUE(rig.ask(&TransportService::closePairingWindow));
    EXPECT_EQ(rig.announcer->announced(),
              (std::map<std::string, ServiceAnnouncement>{{linkType, link}}));
    ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
    EXPECT_TRUE(rig.announcer->announced().contains(pairingType));

    // Stopping the backend also withdraws the open window's announcement, leaving nothing
    // announced.
    ASSERT_TRUE(rig.ask(&TransportService::stopBackend));
    EXPECT_TRUE(rig.announcer->announced().empty());

    // A window opened with the backend stopped is announced alone, and goes with the service.
    ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
    EXPECT_EQ(rig.announcer->announced().size(), 1u);
    EXPECT_TRUE(rig.announcer->announced().contains(pairingType));
    // Dropping the last reference destroys the service, and destruction withdraws the pairing
    // announcement.
    rig.service.reset();
    EXPECT_TRUE(rig.announcer->announced().empty());
}

TEST(TransportAnnouncements, APairingThatEndsTheWindowWithdrawsThePairingService) {
    AnnouncedService rig;
    ASSERT_TRUE(rig.ask(&TransportService::startBackend));
    ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
    // The phone's client certificate is made from its own TLS key.
    const auto certificate = TLSCertificate::selfSigned(rig.phone.tls, "Test phone");
    {
        // The session lives only in this block, so it is closed before the test waits for the
        // paired event.
        const auto session =
            TLSEndpoint::client(certificate, std::nullopt)
                .handshake(TcpSockets::connect("127.0.0.1", *rig.service->pairingPort()));
        const auto [last, digest] =
            rig.phone.pair(*session, session->localLeafSHA256(), session->peerLeafSHA256());
        EXPECT_TRUE(std::holds_alternative<DesktopPairingPaired>(last));
    }
    // The "paired" event releases this signal, through the callback in AnnouncedService.
    ASSERT_TRUE(rig.paired.tryAcquireFor(std::chrono::seconds(10)));
    // The withdrawal may come after the paired event, so the test waits for it instead of checking
    // once.
    EXPECT_TRUE(rig.announcer->awaitWithdrawn(pairingType));
    EXPECT_TRUE(rig.announcer->announced().contains(linkType));
}

const std::string absenceLine = "dnssd: the phone ports are not announced on the local network";

// libdbus reads the system bus's address once per process, so the suite points it, once, at a
// socket of its own that exists only while a test stands a bus up there.
class AvahiWithoutDaemon : public ::testing::Test {
  protected:
    // Function-local statics run once per process, so the variable is set before the first test of
    // the suite and never changed after.
    static const std::filesystem::path& busSocket() {
        static const testing::ScratchFolder folder;
        static const std::filesystem::path socket = [] {
            const auto path = folder / "system-bus";
            // Overwrites any system-bus address already in the environment.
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
        // One line with "dnssd" in all proves the absence line is the only one this announcer
        // wrote.
        EXPECT_EQ(log.count("dnssd"), 1u) << ::testing::PrintToString(log.lines());
    }
};

TEST_F(AvahiWithoutDaemon, WithoutASystemBusTellsOneLineAndNeverBlocks) {
    testing::CapturedLog log;
    announceWithoutDaemon(log);
    // With no daemon listening on the socket path, the bus itself cannot be reached.
    EXPECT_EQ(log.count(absenceLine + ": the Avahi daemon cannot be reached ("), 1u);
}

TEST_F(AvahiWithoutDaemon, WithABusButNoDaemonTellsOneLineAndWaitsQuietly) {
    const std::filesystem::path daemon = "/usr/bin/dbus-daemon";
    if (!std::filesystem::exists(daemon)) GTEST_SKIP() << "no dbus-daemon to stand a bus up";
    {
        // The daemon serves its session configuration on the socket that the system-bus address
        // points to, without forking, so the child's lifetime bounds the bus.
        testing::ChildProgram bus(daemon,
                                  {"--session", "--nofork", "--print-address",
                                   "--address=unix:path=" + busSocket().string()},
                                  testing::ChildProgram::environmentWith({}));
        // The printed address means the bus is listening before the announcer connects.
        ASSERT_TRUE(bus.outputLine(std::chrono::seconds(10)).has_value()) << bus.errors();
        testing::CapturedLog log;
        announceWithoutDaemon(log);
        EXPECT_EQ(log.count(absenceLine + ": the Avahi daemon is not running"), 1u)
            << ::testing::PrintToString(log.lines());
    }
    // The socket is removed once the daemon ends, so later tests of the suite again find no bus
    // there.
    std::filesystem::remove(busSocket());
}

// Waits (bounded) until the log holds count lines beginning with the text.
bool awaitLines(const testing::CapturedLog& log, const std::string& text, std::size_t count) {
    // Polls every 10 ms for up to 20 s, since announcements finish on the announcer's own
    // schedule.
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
        // Both services of the first announcer must be up before a second one takes the same name.
        ASSERT_TRUE(awaitLines(log, "dnssd: announced " + linkType + " as ", 1))
            << ::testing::PrintToString(log.lines());
        ASSERT_TRUE(awaitLines(log, "dnssd: announced " + pairingType + " as ", 1))
            << ::testing::PrintToString(log.lines());

        // A second computer of the same name: its link takes the alternative name.
        AvahiServiceAnnouncer second;
        second.announce({linkType, 4481, {{"v", "1"}, {"cap", "transcription"}}});
        ASSERT_TRUE(awaitLines(log, "dnssd: announced " + linkType + " as ", 2))
            << ::testing::PrintToString(log.lines());
        // Exactly one line tells of the taken name, from the second announcer's link.
        EXPECT_EQ(log.count("dnssd: the name "), 1u) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(log.count("dnssd: announced " + linkType + " as \""), 2u);
        first.withdraw(pairingType);
        first.withdraw(linkType);
        second.withdraw(linkType);
    }
    // The whole exchange, renaming included, logs no warning.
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
    // Over the daemon's leaving and return, only one warning is logged.
    EXPECT_EQ(log.messages(KavriLog::Level::warning).size(), 1u)
        << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace kavri::serviceannouncementtest
