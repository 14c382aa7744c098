#include "programs/kavri-transport/PhoneCheckInKeeper.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "channels/desktop/DesktopChannelChecks.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::phonecheckinkeepertest {
namespace {

using namespace std::chrono_literals;

const std::vector<std::uint8_t> keyBytes(32, 0x5a);

// A keeper on a scratch file whose clocks the test moves; it counts the states told to the
// services and keeps the standings told to the app.
struct Rig {
    testing::ScratchFolder folder;
    std::filesystem::path file = folder.path() / "phone-check-in.v1.sealed";
    std::mutex lock;
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
    std::vector<PhoneCheckInState> told;
    std::vector<std::string> standings;

    std::unique_ptr<PhoneCheckInKeeper> keeper(bool paired,
                                               std::vector<std::uint8_t> key = keyBytes) {
        auto events = std::make_shared<TransportAppEvents>([this](const std::string& event) {
            EXPECT_TRUE(DesktopChannelChecks::isContentFreeEvent(event)) << event;
            const std::lock_guard hold(lock);
            standings.push_back(Json::parse(event).at("standing").get<std::string>());
        });
        return std::make_unique<PhoneCheckInKeeper>(
            PhoneCheckInKeeper::Parts{
                std::make_shared<PhoneCheckInFile>(file, SecretBytes(std::span(key))),
                [this] {
                    const std::lock_guard hold(lock);
                    // Every reading in another boot: only the wall clock counts.
                    return PhoneCheckInReading(std::nullopt, 0, wall);
                },
                PhoneCheckInPeriod::shipped(),
                [this](const PhoneCheckInState& state) {
                    const std::lock_guard hold(lock);
                    told.push_back(state);
                },
                events},
            paired);
    }
    void pass(std::chrono::system_clock::duration time) {
        const std::lock_guard hold(lock);
        wall += time;
    }
    std::string lastStanding() {
        const std::lock_guard hold(lock);
        return standings.empty() ? "" : standings.back();
    }
};

TEST(PhoneCheckInKeeper, ContactsKeepThePhoneInTouchAndItsTimeAwayCarriesOverARestart) {
    Rig rig;
    {
        const auto keeper = rig.keeper(true);
        EXPECT_EQ(rig.lastStanding(), "waits_for_phone");
        keeper->contact();
        keeper->contact();  // within the checkpoint interval: not saved again
        EXPECT_EQ(rig.lastStanding(), "in_touch");
        EXPECT_EQ(rig.told.size(), 2u);
        EXPECT_TRUE(rig.told.back().checkIn().has_value());
    }
    // Five days later the restarted keeper reads the file: the phone should connect soon.
    rig.pass(std::chrono::hours(24 * 5));
    {
        const auto keeper = rig.keeper(true);
        EXPECT_EQ(rig.lastStanding(), "connect_soon");
        EXPECT_EQ(keeper->standing(), PhoneStanding::connectSoon);
        rig.pass(std::chrono::hours(24 * 2));
        EXPECT_EQ(keeper->standing(), PhoneStanding::waitsForPhone);
        keeper->contact();  // changes the standing: saved at once
        EXPECT_EQ(rig.lastStanding(), "in_touch");
    }
    EXPECT_EQ(PhoneCheckInFile(rig.file, SecretBytes(std::span(keyBytes))).load(), rig.told.back());
}

TEST(PhoneCheckInKeeper, WithoutAPhoneNothingIsKeptAndAStoredStateNeverOverridesThePairing) {
    Rig rig;
    {
        const auto keeper = rig.keeper(true);
        keeper->contact();
        ASSERT_TRUE(std::filesystem::exists(rig.file));
        keeper->setPaired(false);
        EXPECT_EQ(rig.lastStanding(), "needs_phone");
        EXPECT_FALSE(std::filesystem::exists(rig.file));
        keeper->contact();  // a late message of the forgotten phone
        EXPECT_EQ(keeper->standing(), PhoneStanding::needsPhone);
        keeper->setPaired(true);
        keeper->contact();
    }
    // A stored contact counts only while a phone is paired; a file sealed under another key
    // starts afresh.
    EXPECT_EQ(rig.keeper(false)->standing(), PhoneStanding::needsPhone);
    EXPECT_FALSE(std::filesystem::exists(rig.file));
    const auto paired = rig.keeper(true);
    paired->contact();
    EXPECT_EQ(rig.keeper(true, std::vector<std::uint8_t>(32, 0x11))->standing(),
              PhoneStanding::waitsForPhone);
}

}  // namespace
}  // namespace kavri::phonecheckinkeepertest
