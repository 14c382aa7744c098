/*
 * Tests PairingExchange by running the computer's serve on its own thread against a test phone
 * over a Unix socket pair. Rig bundles a hand-stepped clock, a replay ledger kept in a scratch
 * folder, the test phone and a Person setting that the challenge observer acts on. run drives one
 * exchange and returns what each side ended with. The cases cover a successful pairing, a late
 * confirmation, refusals the phone must hear, a mismatched TLS key, a replayed transcript, a keep
 * that fails, a last message that cannot be sent, no window, and a window closed mid-exchange.
 */
#include "backend/pairing/PairingExchange.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/pairing/PersistentPairingReplayLedger.hpp"
#include "backend/pairing/testing/PairingTestPhone.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/system/UnixSockets.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::pairingexchangetest {
namespace {

using Case = CompanionBackendError::Case;
using namespace std::chrono_literals;
using testing::DescriptorByteStream;
using testing::PairingTestPhone;
using testing::PairingTestPhoneFaults;

// Time moves only when a test sets it. It is atomic because the observer advances it on the
// connection's thread while the exchange reads it there and elsewhere.
class SteppedClock : public CompanionClock {
  public:
    std::chrono::system_clock::time_point now() const override { return time.load(); }
    std::atomic<std::chrono::system_clock::time_point> time{
        std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}};
};

// The same window identifier every time, so that a phone can present one transcript twice.
class RepeatingEntropy : public CompanionEntropy {
  public:
    // Each call returns count copies of one byte, so every window gets the same identifier; the
    // replay test depends on this to rebuild an identical transcript.
    std::vector<std::uint8_t> randomBytes(std::size_t count) override {
        return std::vector<std::uint8_t>(count, 0x5a);
    }
};

// 64 characters, the length of a hex SHA-256. Both the computer's facts and the phone's pair call
// use these same two values, so the two transcripts agree.
const std::string clientLeaf(64, 'c');
const std::string serverLeaf(64, 'd');

// What the person does when the code appears.
enum class Person { confirms, waits, letsWindowPass };

struct Rig {
    testing::ScratchFolder folder;
    std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
    std::shared_ptr<PersistentPairingReplayLedger> ledger =
        std::make_shared<PersistentPairingReplayLedger>(folder / "pairing-replay.json");
    PairingTestPhone phone;
    Person person = Person::confirms;
    // The observer runs on the connection's thread without the exchange's lock, so calling
    // confirmLocal here is allowed. confirms: confirms the shown digest at once; letsWindowPass:
    // moves the clock forward by a full window lifetime so the window is past its end; waits: does
    // nothing and leaves confirmation to another thread.
    PairingExchange exchange{clock, std::make_shared<RepeatingEntropy>(), ledger,
                             testing::generatedPairingKeys(),
                             [this](const PairingChallenge& challenge) {
                                 if (person == Person::confirms) {
                                     exchange.confirmLocal(challenge.transcriptSHA256);
                                 } else if (person == Person::letsWindowPass) {
                                     clock->time = clock->time.load() + PairingWindow::lifetime;
                                 }
                             }};

    // Uses the phone's real TLS key digest, so the certificate-key check passes unless a test
    // passes other facts to run.
    PairingConnectionFacts facts() const {
        return {clientLeaf, serverLeaf, phone.keys().tlsKeySHA256()};
    }

    struct Outcome {
        std::optional<PairedPhone> paired;
        std::optional<Case> refusal;
        PairingMessage phoneSaw;
        std::string phoneDigest;
    };

    // One exchange over a socket pair: the computer on its own thread, the phone here.
    std::function<void(const PairedPhone&)> keep;

    // Only CompanionBackendError is turned into a refusal; any other exception leaves the async
    // task and is rethrown by served.get(). On a refusal the computer's end is shut down so the
    // phone side is not left waiting on an open connection.
    Outcome run(const PairingTestPhoneFaults& faults = {},
                std::optional<PairingConnectionFacts> given = std::nullopt) {
        auto [desktopEnd, phoneEnd] = UnixSockets::pair();
        DescriptorByteStream desktopStream(std::move(desktopEnd));
        DescriptorByteStream phoneStream(std::move(phoneEnd));
        const auto connection = given.value_or(facts());
        auto served =
            std::async(std::launch::async,
                       [&]() -> std::pair<std::optional<PairedPhone>, std::optional<Case>> {
                           try {
                               auto phone = exchange.serve(desktopStream, connection, keep);
                               return {std::move(phone), std::nullopt};
                           } catch (const CompanionBackendError& error) {
                               desktopStream.shutdown();
                               return {std::nullopt, error.kind()};
                           }
                       });
        // The phone runs on this thread and returns the last message it received and the
        // transcript digest it computed itself.
        auto [message, digest] = phone.pair(phoneStream, clientLeaf, serverLeaf, faults);
        auto [paired, refusal] = served.get();
        return {std::move(paired), refusal, std::move(message), std::move(digest)};
    }
};

// Besides pairing, checks that the session is the window's identifier, that the digest was
// recorded in the replay ledger, that the window closes after a pairing, and that the paired phone
// survives a JSON round trip.
TEST(PairingExchange, BothSidesComputeOneTranscriptAndThePhoneIsPaired) {
    Rig rig;
    const auto window = rig.exchange.openWindow();
    const auto outcome = rig.run();

    ASSERT_TRUE(outcome.paired.has_value());
    EXPECT_TRUE(std::holds_alternative<DesktopPairingPaired>(outcome.phoneSaw));
    const PairedPhone& phone = *outcome.paired;
    EXPECT_EQ(phone.transcriptSHA256(), outcome.phoneDigest);
    EXPECT_EQ(phone.sessionID(), window.opaqueWindowID);
    EXPECT_EQ(phone.phoneName(), "Test phone");
    EXPECT_EQ(phone.phoneKeys(), rig.phone.keys());
    EXPECT_EQ(phone.mobileTLSKeySHA256(), rig.phone.keys().tlsKeySHA256());
    EXPECT_TRUE(rig.ledger->contains(outcome.phoneDigest));
    EXPECT_FALSE(rig.exchange.windowOpen());
    EXPECT_EQ(PairedPhone::fromJSON(phone.json()), phone);
}

// The observer does nothing, so serve stays blocked waiting for the local confirmation until this
// thread sees the challenge and confirms it.
TEST(PairingExchange, ThePhoneWaitsForThePersonsConfirmation) {
    Rig rig;
    rig.person = Person::waits;
    rig.exchange.openWindow();
    std::jthread person([&] {
        // The person confirms once the code is on the screen.
        while (!rig.exchange.challenge()) std::this_thread::sleep_for(1ms);
        rig.exchange.confirmLocal(rig.exchange.challenge()->transcriptSHA256);
    });
    const auto outcome = rig.run();
    EXPECT_TRUE(outcome.paired.has_value());
}

// spoil sets the faults the test phone commits; person sets what the observer does when the code
// appears.
struct Refusal {
    const char* name;
    std::function<void(PairingTestPhoneFaults&)> spoil;
    Person person;
    Case expected;
};

// Each case uses a fresh Rig. The phone must receive a refusal naming the expected case, and no
// digest may reach the ledger. "other session" uses a well-formed 32-digit identifier that is not
// the window's.
TEST(PairingExchange, RefusalsReachThePhoneAndPairNothing) {
    const Refusal refusals[] = {
        {"wrong confirmation", [](auto& faults) { faults.confirmsOtherDigest = true; },
         Person::confirms, Case::transcriptMismatch},
        {"bad signature", [](auto& faults) { faults.signsWithOtherKey = true; }, Person::confirms,
         Case::invalidConfirmation},
        {"other session", [](auto& faults) { faults.sessionID = std::string(32, 'f'); },
         Person::confirms, Case::transcriptMismatch},
        {"expired window", [](auto&) {}, Person::letsWindowPass, Case::pairingWindowClosed},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        Rig rig;
        rig.person = refusal.person;
        rig.exchange.openWindow();
        PairingTestPhoneFaults faults;
        refusal.spoil(faults);
        const auto outcome = rig.run(faults);
        EXPECT_FALSE(outcome.paired.has_value());
        EXPECT_EQ(outcome.refusal, refusal.expected);
        const auto* refused = std::get_if<DesktopPairingRefused>(&outcome.phoneSaw);
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->reason, CompanionBackendError::caseName(refusal.expected));
        EXPECT_FALSE(rig.ledger->contains(outcome.phoneDigest));
    }
}

// The TLS key digest differs from the digest of the phone's hello key, so the refusal happens
// before a challenge is allocated; the window stays open and a second run with correct facts
// pairs.
TEST(PairingExchange, ATLSKeyOtherThanTheCertificatesIsRefused) {
    Rig rig;
    rig.exchange.openWindow();
    auto facts = rig.facts();
    facts.clientTLSKeySHA256 = std::string(64, '1');
    const auto outcome = rig.run({}, facts);
    EXPECT_EQ(outcome.refusal, Case::invalidCredential);
    // Refused before any challenge: the window still takes a phone.
    EXPECT_TRUE(rig.exchange.windowOpen());
    EXPECT_TRUE(rig.run().paired.has_value());
}

// RepeatingEntropy gives the second window the same identifier, so the same phone computes the
// same digest. The ledger already holds it from the first pairing, so the exchange refuses with
// pairingReplay.
TEST(PairingExchange, AReplayedTranscriptIsRefusedInALaterWindow) {
    Rig rig;
    rig.exchange.openWindow();
    const auto first = rig.run();
    ASSERT_TRUE(first.paired.has_value());

    // The same window identifier, keys and certificates give the same transcript again.
    rig.exchange.openWindow();
    const auto again = rig.run();
    EXPECT_EQ(again.phoneDigest, first.phoneDigest);
    EXPECT_EQ(again.refusal, Case::pairingReplay);
}

// A keep that throws refuses the pairing with keep's own error; the phone receives that case name
// instead of "desktop_pairing_paired".
TEST(PairingExchange, APhoneTheComputerCannotKeepIsNotToldItIsPaired) {
    Rig rig;
    rig.keep = [](const PairedPhone&) { throw CompanionBackendError::invalidOwnerOnlyState(); };
    rig.exchange.openWindow();
    const auto outcome = rig.run();
    EXPECT_EQ(outcome.refusal, Case::invalidOwnerOnlyState);
    const auto* refused = std::get_if<DesktopPairingRefused>(&outcome.phoneSaw);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->reason, "invalidOwnerOnlyState");
}

// keep shuts the computer's stream after the phone is kept, so the final message cannot be sent.
// serve still returns the phone and logs the failure once, while the phone's pair throws a wire
// error because its stream ends.
TEST(PairingExchange, APhoneOnceKeptStaysPairedWhenItsLastMessageCannotBeSent) {
    Rig rig;
    testing::CapturedLog log;
    rig.exchange.openWindow();
    auto [desktopEnd, phoneEnd] = UnixSockets::pair();
    DescriptorByteStream desktopStream(std::move(desktopEnd));
    DescriptorByteStream phoneStream(std::move(phoneEnd));
    // The connection breaks once the phone is kept, before it hears it is paired.
    auto served = std::async(std::launch::async, [&] {
        return rig.exchange.serve(desktopStream, rig.facts(),
                                  [&](const PairedPhone&) { desktopStream.shutdown(); });
    });
    EXPECT_THROW(rig.phone.pair(phoneStream, clientLeaf, serverLeaf),
                 PrivateBetaOperationWireError);
    const PairedPhone paired = served.get();
    EXPECT_EQ(paired.phoneKeys(), rig.phone.keys());
    EXPECT_EQ(log.count("pairing: a phone was paired but could not be told so"), 1u);
    EXPECT_EQ(log.count("pairing: a phone's pairing was refused"), 0u);
}

// No openWindow call, so the exchange refuses immediately with pairingWindowClosed.
TEST(PairingExchange, NoWindowMeansNoExchange) {
    Rig rig;
    const auto outcome = rig.run();
    EXPECT_EQ(outcome.refusal, Case::pairingWindowClosed);
    ASSERT_TRUE(std::holds_alternative<DesktopPairingRefused>(outcome.phoneSaw));
}

// closeWindow is called from another thread once a challenge exists, while serve waits for a
// confirmation that never comes. The waiting exchange ends with pairingWindowClosed.
TEST(PairingExchange, ClosingTheWindowEndsAWaitingExchange) {
    Rig rig;
    rig.person = Person::waits;
    rig.exchange.openWindow();
    std::jthread closer([&] {
        while (!rig.exchange.challenge()) std::this_thread::sleep_for(1ms);
        rig.exchange.closeWindow();
    });
    EXPECT_EQ(rig.run().refusal, Case::pairingWindowClosed);
}

}  // namespace
}  // namespace kavri::pairingexchangetest
