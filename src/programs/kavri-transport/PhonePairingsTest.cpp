#include "programs/kavri-transport/PhonePairings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "backend/host/SecureRandomEntropy.hpp"
#include "backend/pairing/PersistentPairingReplayLedger.hpp"
#include "backend/pairing/testing/PairingTestPhone.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/system/CompanionClock.hpp"
#include "platform/system/UnixSockets.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri-transport/PhoneCheckInKeeper.hpp"

namespace kavri::phonepairingstest {
namespace {

using testing::DescriptorByteStream;
using testing::PairingTestPhone;

const std::string clientLeaf(64, 'c');
const std::string serverLeaf(64, 'd');

// The pairings on a scratch state folder, with the check-in they keep, a pairing window the
// person confirms at once, and what the app heard.
struct Rig {
    testing::ScratchFolder state;
    std::mutex lock;
    std::vector<std::string> heard;
    // Told each event the app hears and each check-in change, on the changing thread.
    std::function<void(const std::string& event)> onEvent;
    std::function<void(bool paired)> onCheckIn;
    std::shared_ptr<TransportAppEvents> events =
        std::make_shared<TransportAppEvents>([this](const std::string& event) {
            {
                const std::lock_guard hold(lock);
                heard.push_back(event);
            }
            if (onEvent) onEvent(event);
        });
    std::shared_ptr<PhoneCheckInFile> checkInFile =
        std::make_shared<PhoneCheckInFile>(state.path() / PhoneCheckInKeeper::fileName,
                                           SecretBytes(std::vector<std::uint8_t>(32, 0x5a)));
    PhoneCheckInKeeper checkIn{
        PhoneCheckInKeeper::Parts{
            checkInFile, &PhoneCheckInReading::system, PhoneCheckInPeriod::shipped(), {}, events},
        false};
    PhonePairings pairings{{state.path(), events,
                            std::make_shared<PhoneJobTracker>(events, nullptr),
                            [this](bool paired) {
                                checkIn.setPaired(paired);
                                if (onCheckIn) onCheckIn(paired);
                            }}};
    PairingExchange exchange{
        std::make_shared<CompanionSystemClock>(), std::make_shared<SecureRandomEntropy>(),
        std::make_shared<PersistentPairingReplayLedger>(state / "pairing-replay.json"),
        testing::generatedPairingKeys(), [this](const PairingChallenge& challenge) {
            exchange.confirmLocal(challenge.transcriptSHA256);
        }};
    // The computer's end of the current exchange.
    std::optional<DescriptorByteStream> desktop;

    // Pairs the phone in a new window over a socket pair; answers whether the computer kept it.
    // The phone's side must end with the computer's last message, or with the connection.
    bool pair(const PairingTestPhone& phone) {
        exchange.openWindow();
        auto [desktopEnd, phoneEnd] = UnixSockets::pair();
        desktop.emplace(std::move(desktopEnd));
        DescriptorByteStream phoneStream(std::move(phoneEnd));
        auto kept = std::async(std::launch::async, [&] {
            return pairings.pair(exchange, *desktop,
                                 {clientLeaf, serverLeaf, phone.keys().tlsKeySHA256()});
        });
        try {
            phone.pair(phoneStream, clientLeaf, serverLeaf);
        } catch (const std::exception&) {
            // The connection ended before the computer's last message.
        }
        return kept.get();
    }

    std::vector<std::string> states() {
        const std::lock_guard hold(lock);
        std::vector<std::string> told;
        for (const auto& event : heard) told.push_back(Json::parse(event).at("state"));
        return told;
    }
    std::size_t heardCount(const std::string& state) {
        return static_cast<std::size_t>(std::ranges::count(states(), state));
    }
};

TEST(PhonePairings, APhoneKeptIsPairedEvenWhenItsLastMessageCannotBeSent) {
    Rig rig;
    testing::CapturedLog log;
    // The connection breaks as the app hears the pairing, before the phone does.
    rig.onEvent = [&](const std::string& event) {
        if (event == R"({"state":"confirmed"})") rig.desktop->shutdown();
    };
    const PairingTestPhone phone;
    ASSERT_TRUE(rig.pair(phone));

    ASSERT_TRUE(rig.pairings.phone().has_value());
    EXPECT_EQ(rig.pairings.phone()->phoneKeys(), phone.keys());
    EXPECT_EQ(rig.heardCount("confirmed"), 1u);
    EXPECT_EQ(rig.heardCount("idle"), 0u);
    EXPECT_EQ(log.count("pairing: a phone was paired but could not be told so"), 1u);
    // The check-in waits for the new phone's first contact, and says so after a restart too.
    EXPECT_EQ(rig.checkIn.standing(), PhoneStanding::waitsForPhone);
    const auto saved = rig.checkInFile->load();
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->paired());
}

TEST(PhonePairings, APhoneThatCannotBeKeptLeavesThePairingAsItWas) {
    Rig rig;
    const PairingTestPhone first;
    ASSERT_TRUE(rig.pair(first));
    const auto changes = rig.pairings.changes();
    // The phone's record cannot be replaced: a folder stands in its place's way.
    std::filesystem::remove(rig.state.path() / PairedPhoneFile::filename);
    std::filesystem::create_directory(rig.state.path() / PairedPhoneFile::filename);

    EXPECT_FALSE(rig.pair(PairingTestPhone{}));
    // What the app hears next comes from the end of the pairing's window.
    EXPECT_EQ(rig.heardCount("idle"), 0u);
    EXPECT_EQ(rig.heardCount("confirmed"), 1u);
    EXPECT_EQ(rig.pairings.changes(), changes);
}

TEST(PhonePairings, ATakeoverIsToldAlsoWhenItsSuccessionCannotBeKept) {
    for (const bool keepable : {true, false}) {
        SCOPED_TRACE(keepable ? "succession kept" : "succession not kept");
        Rig rig;
        testing::CapturedLog log;
        if (!keepable) {
            std::filesystem::create_directory(rig.state.path() /
                                              CompanionPhoneSuccession::filename);
        }
        const PairingTestPhone first;
        const PairingTestPhone next;
        ASSERT_TRUE(rig.pair(first));
        ASSERT_TRUE(rig.pair(next));

        const auto states = rig.states();
        const auto takeover = std::ranges::find(states, "phone_takeover");
        ASSERT_NE(takeover, states.end());
        EXPECT_EQ(*std::next(takeover), "phone_replaced");
        EXPECT_EQ(*std::next(takeover, 2), "confirmed");
        EXPECT_EQ(rig.heardCount("phone_takeover"), 1u);
        const CompanionPhoneSuccession succession([&] { return rig.state.path(); });
        EXPECT_EQ(succession.earlier(next.keys().deviceKeyID()).has_value(), keepable);
        EXPECT_EQ(log.count("pairing: the succession of the paired phone could not be kept"),
                  keepable ? 0u : 1u);
    }
}

TEST(PhonePairings, AForgettingTellsOnlyWhatChanged) {
    Rig rig;
    EXPECT_EQ(rig.pairings.forget(nullptr), PhonePairingRemoval::nonePaired);
    EXPECT_EQ(rig.heardCount("unpaired"), 0u);

    ASSERT_TRUE(rig.pair(PairingTestPhone{}));
    const auto changes = rig.pairings.changes();
    EXPECT_EQ(rig.pairings.forget(nullptr), PhonePairingRemoval::removed);
    EXPECT_EQ(rig.pairings.forget(nullptr), PhonePairingRemoval::nonePaired);
    EXPECT_EQ(rig.heardCount("unpaired"), 1u);
    EXPECT_EQ(rig.pairings.changes(), changes + 1);

    // A phone whose record another hand removed (a deletion's files) is still forgotten, once.
    ASSERT_TRUE(rig.pair(PairingTestPhone{}));
    std::filesystem::remove(rig.state.path() / PairedPhoneFile::filename);
    EXPECT_EQ(rig.pairings.forget(nullptr), PhonePairingRemoval::removed);
    EXPECT_EQ(rig.pairings.forget(nullptr), PhonePairingRemoval::nonePaired);
    EXPECT_EQ(rig.heardCount("unpaired"), 2u);
    EXPECT_EQ(rig.checkIn.standing(), PhoneStanding::needsPhone);
}

TEST(PhonePairings, AForgettingAskedWhileAPairingChangesWaitsForItAndEndsUnpaired) {
    Rig rig;
    std::future<PhonePairingRemoval> forgetting;
    // The forgetting is asked as the pairing sets the check-in, with the phone already kept.
    rig.onCheckIn = [&](bool paired) {
        if (paired && !forgetting.valid()) {
            forgetting =
                std::async(std::launch::async, [&] { return rig.pairings.forget(nullptr); });
        }
    };
    // It waits while the pairing tells its end.
    rig.onEvent = [&](const std::string& event) {
        if (event == R"({"state":"confirmed"})") {
            EXPECT_EQ(forgetting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        }
    };
    ASSERT_TRUE(rig.pair(PairingTestPhone{}));
    EXPECT_EQ(forgetting.get(), PhonePairingRemoval::removed);

    EXPECT_FALSE(rig.pairings.phone().has_value());
    EXPECT_EQ(rig.checkIn.standing(), PhoneStanding::needsPhone);
    EXPECT_FALSE(rig.checkInFile->load().has_value());
    // The app heard the pairing before its forgetting.
    const auto states = rig.states();
    const auto confirmed = std::ranges::find(states, "confirmed");
    EXPECT_NE(std::find(confirmed, states.end(), "unpaired"), states.end());
}

}  // namespace
}  // namespace kavri::phonepairingstest
