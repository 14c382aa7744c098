/*
 * Drives PairingCoordinator through fakes: a clock the test sets, entropy that returns repeated
 * bytes, a verifier that records its calls, and a ledger held in a set. The fakes can be made to
 * fail on demand. Rig bundles these fakes with a coordinator and adds helpers that open, allocate
 * and confirm. The tests cover a full pairing, the exact window expiry, a table of failures and
 * whether each one leaves the window usable, calls made without a window or challenge, refused
 * allocations, ledger and entropy failures, and redacted text forms.
 */
#include "backend/pairing/PairingCoordinator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::pairingcoordinatortest {
namespace {

using Case = CompanionBackendError::Case;
using namespace std::chrono_literals;

// Used below as answering the case of a thrown CompanionBackendError, or nullopt when the call
// throws none.
const auto backendCase = testing::thrownCase<CompanionBackendError>;

class FakeClock : public CompanionClock {
  public:
    std::chrono::system_clock::time_point now() const override { return time; }
    // A fixed instant. Tests move time by assigning or adding to it.
    std::chrono::system_clock::time_point time =
        std::chrono::sys_days{std::chrono::year{2026} / 12 / 14};
};

class FakeEntropy : public CompanionEntropy {
  public:
    std::vector<std::uint8_t> randomBytes(std::size_t count) override {
        if (fails) throw std::runtime_error("no entropy");
        // Answers count minus shortBy bytes, all equal to next, and then increments next. The
        // first window ID is therefore sixteen 0xa0 bytes. A failing call throws before next
        // changes.
        return std::vector<std::uint8_t>(shortBy > count ? 0 : count - shortBy, next++);
    }
    bool fails = false;
    std::size_t shortBy = 0;
    std::uint8_t next = 0xa0;
};

class FakeVerifier : public PairingConfirmationVerifying {
  public:
    bool verify(std::span<const std::uint8_t> signature,
                std::string_view transcriptSHA256) noexcept override {
        // Records every call so tests can check what the coordinator passed, and how often.
        seen.emplace_back(signature.begin(), signature.end());
        digests.emplace_back(transcriptSHA256);
        return answer;
    }
    bool answer = true;
    std::vector<std::vector<std::uint8_t>> seen;
    std::vector<std::string> digests;
};

class FakeLedger : public PairingReplayRecording {
  public:
    bool contains(std::string_view digest) override {
        // A std::runtime_error, not a backend error, so the tests can see it pass through
        // unchanged.
        if (containsFails) throw std::runtime_error("ledger unreadable");
        return digests.contains(std::string(digest));
    }
    void insert(std::string_view digest) override {
        if (insertFails) throw std::runtime_error("ledger unwritable");
        digests.insert(std::string(digest));
    }
    std::set<std::string> digests;
    bool containsFails = false;
    bool insertFails = false;
};

// Two distinct, well-formed digests of 64 lower-case hexadecimal digits.
const std::string peerLeaf(64, 'a');
const std::string serverLeaf(64, 'b');

std::vector<std::uint8_t> transcript(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The coordinator with fake collaborators.
struct Rig {
    // Shared pointers are kept so a test can change a fake after the coordinator holds it.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeEntropy> entropy = std::make_shared<FakeEntropy>();
    std::shared_ptr<FakeVerifier> verifier = std::make_shared<FakeVerifier>();
    std::shared_ptr<FakeLedger> ledger = std::make_shared<FakeLedger>();
    PairingCoordinator coordinator{clock, entropy, verifier, ledger};
    const std::vector<std::uint8_t> signature{1, 2, 3};

    // Opens a window and allocates the transcript; answers its digest.
    std::string challenged(std::string_view text = "transcript") {
        coordinator.openWindow();
        return coordinator.allocate(transcript(text), peerLeaf, serverLeaf).transcriptSHA256;
    }
    // Leaves the window with both confirmations, ready for finish.
    std::string confirmedBoth(std::string_view text = "transcript") {
        const auto digest = challenged(text);
        coordinator.confirmLocal(digest);
        coordinator.confirmPeer(digest, signature);
        return digest;
    }
};

// Each test gets its own Rig, so no state carries over between tests.
class PairingCoordinatorTest : public ::testing::Test, public Rig {};

TEST_F(PairingCoordinatorTest, PairsThroughTheWholeWindow) {
    const auto window = coordinator.openWindow();
    // Sixteen bytes of 0xa0, written as lower-case hex, give 32 digits.
    EXPECT_EQ(window.opaqueWindowID, "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0");
    EXPECT_EQ(window.openedAt, clock->time);
    EXPECT_EQ(window.expiresAt, clock->time + 120s);

    const auto challenge = coordinator.allocate(transcript("transcript"), peerLeaf, serverLeaf);
    const auto digest = Sha256::hexDigest("transcript");
    EXPECT_EQ(challenge.transcriptSHA256, digest);
    EXPECT_EQ(challenge.shortAuthenticationString,
              CompanionPrivateBetaWireProtocol::shortAuthenticationString(digest));
    EXPECT_EQ(challenge.expiresAt, window.expiresAt);

    // Sixty seconds in, the window is still live.
    clock->time += 60s;
    // The phone confirms before the person, showing that the order of confirmations does not
    // matter.
    coordinator.confirmPeer(digest, signature);
    coordinator.confirmLocal(digest);
    coordinator.confirmLocal(digest);  // repeating a confirmation is harmless
    EXPECT_EQ(verifier->seen.back(), signature);
    EXPECT_EQ(verifier->digests.back(), digest);

    EXPECT_EQ(coordinator.finish(), PeerAuthorization(peerLeaf, serverLeaf, digest));
    EXPECT_TRUE(ledger->digests.contains(digest));
    // Finished: nothing more goes through, and the transcript never pairs again.
    EXPECT_EQ(backendCase([&] { coordinator.finish(); }), Case::pairingWindowClosed);
    // A fresh window is accepted, but the ledger now holds the digest.
    coordinator.openWindow();
    EXPECT_EQ(
        backendCase([&] { coordinator.allocate(transcript("transcript"), peerLeaf, serverLeaf); }),
        Case::pairingReplay);
}

TEST_F(PairingCoordinatorTest, TheWindowLivesJustUnderOneHundredTwentySeconds) {
    const auto opened = clock->time;
    const auto digest = challenged();
    // At 119,999 ms, now is still before expiresAt.
    clock->time = opened + 119'999ms;
    coordinator.confirmLocal(digest);
    // The window is live, so opening another is refused.
    EXPECT_EQ(backendCase([&] { coordinator.openWindow(); }), Case::pairingWindowAlreadyOpen);

    // At exactly 120 s the window has ended, and confirmPeer fails before it reaches the verifier.
    clock->time = opened + 120s;
    EXPECT_EQ(backendCase([&] { coordinator.confirmPeer(digest, signature); }),
              Case::pairingWindowClosed);
    // The failed check cleared the state: a later call meets no window at all.
    clock->time = opened;
    EXPECT_EQ(backendCase([&] { coordinator.finish(); }), Case::pairingWindowClosed);
    EXPECT_TRUE(verifier->seen.empty());

    // An expired window does not block a new one, and the new one takes a fresh allocation.
    clock->time = opened + 120s;
    coordinator.openWindow();
    coordinator.allocate(transcript("transcript"), peerLeaf, serverLeaf);
}

// Each row: what is done to a challenged window, the failure, and whether the window is still
// usable afterwards (a new confirmation goes through) or closed.
TEST_F(PairingCoordinatorTest, StateTable) {
    // A well-formed digest that differs from the challenge's.
    const std::string wrong(64, 'c');
    struct Row {
        const char* name;
        std::function<void(Rig&, const std::string&)> step;
        Case error;
        bool staysOpen;
    };
    const Row rows[] = {
        {"second allocation",
         [](auto& t, auto&) { t.coordinator.allocate(transcript("other"), peerLeaf, serverLeaf); },
         Case::pairingAllocationConsumed, true},
        {"local confirmation of another digest",
         [&](auto& t, auto&) { t.coordinator.confirmLocal(wrong); }, Case::transcriptMismatch,
         false},
        {"peer confirmation of another digest",
         [&](auto& t, auto&) { t.coordinator.confirmPeer(wrong, t.signature); },
         Case::transcriptMismatch, false},
        {"refused signature",
         [](auto& t, auto& digest) {
             // The verifier now refuses, so confirmPeer closes the attempt.
             t.verifier->answer = false;
             t.coordinator.confirmPeer(digest, t.signature);
         },
         Case::invalidConfirmation, false},
        {"finish with the local confirmation only",
         [](auto& t, auto& digest) {
             t.coordinator.confirmLocal(digest);
             t.coordinator.finish();
         },
         Case::mutualConfirmationMissing, true},
        {"finish with the peer confirmation only",
         [](auto& t, auto& digest) {
             t.coordinator.confirmPeer(digest, t.signature);
             t.coordinator.finish();
         },
         Case::mutualConfirmationMissing, true},
        {"open a window over a live one", [](auto& t, auto&) { t.coordinator.openWindow(); },
         Case::pairingWindowAlreadyOpen, true},
    };
    // A fresh Rig per row keeps the rows independent.
    for (const auto& row : rows) {
        Rig fresh;
        const auto digest = fresh.challenged();
        EXPECT_EQ(backendCase([&] { row.step(fresh, digest); }), row.error) << row.name;
        // Restores the verifier so a full pairing can succeed afterwards.
        fresh.verifier->answer = true;
        // Rows that keep the window finish here without an error. Rows that closed it fail at
        // confirmLocal with pairingWindowClosed.
        const auto after = backendCase([&] {
            fresh.coordinator.confirmLocal(digest);
            fresh.coordinator.confirmPeer(digest, fresh.signature);
            fresh.coordinator.finish();
        });
        EXPECT_EQ(after, row.staysOpen ? std::nullopt : std::optional(Case::pairingWindowClosed))
            << row.name;
    }
}

// With no window, every call is refused as a closed window.
TEST_F(PairingCoordinatorTest, NothingGoesThroughWithoutAWindowOrChallenge) {
    EXPECT_EQ(backendCase([&] { coordinator.allocate(transcript("t"), peerLeaf, serverLeaf); }),
              Case::pairingWindowClosed);
    EXPECT_EQ(backendCase([&] { coordinator.confirmLocal(std::string(64, 'a')); }),
              Case::pairingWindowClosed);
    coordinator.openWindow();
    // Without a challenge the window stays open.
    EXPECT_EQ(backendCase([&] { coordinator.confirmLocal(std::string(64, 'a')); }),
              Case::pairingWindowClosed);
    EXPECT_EQ(backendCase([&] { coordinator.confirmPeer(std::string(64, 'a'), signature); }),
              Case::pairingWindowClosed);
    EXPECT_EQ(backendCase([&] { coordinator.finish(); }), Case::pairingWindowClosed);
    coordinator.allocate(transcript("t"), peerLeaf, serverLeaf);
    // close() clears both the challenge and the window.
    coordinator.close();
    EXPECT_EQ(backendCase([&] { coordinator.finish(); }), Case::pairingWindowClosed);
    coordinator.openWindow();  // close() ended the window
}

TEST_F(PairingCoordinatorTest, AllocationRefusalsLeaveTheWindowOpen) {
    coordinator.openWindow();
    // 63 lower-case digits plus an upper-case one, which the lower-case rule refuses.
    const std::string upper = std::string(63, 'a') + "A";
    const struct {
        const char* name;
        std::vector<std::uint8_t> transcript;
        std::string peer;
        std::string server;
        Case error;
    } rows[] = {
        {"equal leaves", transcript("t"), peerLeaf, peerLeaf, Case::invalidCredential},
        {"upper-case leaf", transcript("t"), upper, serverLeaf, Case::invalidCredential},
        {"short leaf", transcript("t"), peerLeaf, std::string(63, 'b'), Case::invalidCredential},
        {"empty transcript", {}, peerLeaf, serverLeaf, Case::transcriptMismatch},
        {"transcript too long", std::vector<std::uint8_t>(98'305, 'x'), peerLeaf, serverLeaf,
         Case::transcriptMismatch},
    };
    // All refusals hit the same window; none of them may consume its one allocation.
    for (const auto& row : rows) {
        EXPECT_EQ(backendCase([&] { coordinator.allocate(row.transcript, row.peer, row.server); }),
                  row.error)
            << row.name;
    }
    // Seeds the ledger as though "used" had paired before.
    ledger->digests.insert(Sha256::hexDigest("used"));
    EXPECT_EQ(backendCase([&] { coordinator.allocate(transcript("used"), peerLeaf, serverLeaf); }),
              Case::pairingReplay);
    // An unreadable ledger passes its own exception through, and no challenge is stored.
    ledger->containsFails = true;
    EXPECT_THROW(coordinator.allocate(transcript("t"), peerLeaf, serverLeaf), std::runtime_error);
    ledger->containsFails = false;
    // The window still takes its one allocation: the longest transcript.
    const std::vector<std::uint8_t> longest(98'304, 'x');
    coordinator.allocate(longest, peerLeaf, serverLeaf);
}

TEST_F(PairingCoordinatorTest, AFailingLedgerInsertLeavesTheConfirmedWindowOpen) {
    const auto digest = confirmedBoth();
    // insert throws before finish marks anything, so the attempt stays confirmed.
    ledger->insertFails = true;
    EXPECT_THROW(coordinator.finish(), std::runtime_error);
    ledger->insertFails = false;
    // The retry records the digest and returns the authorization.
    EXPECT_EQ(coordinator.finish().confirmedTranscriptSHA256, digest);
}

TEST_F(PairingCoordinatorTest, EntropyFailuresChangeNothing) {
    // A failed entropy read leaves no window, so the later opens are not blocked.
    entropy->fails = true;
    EXPECT_THROW(coordinator.openWindow(), std::runtime_error);
    entropy->fails = false;
    // Fifteen bytes instead of sixteen are refused as invalidCredential.
    entropy->shortBy = 1;
    EXPECT_EQ(backendCase([&] { coordinator.openWindow(); }), Case::invalidCredential);
    entropy->shortBy = 0;
    const auto digest = challenged();
    // A live window is not replaced by a failing open.
    entropy->fails = true;
    EXPECT_EQ(backendCase([&] { coordinator.openWindow(); }), Case::pairingWindowAlreadyOpen);
    // The existing challenge is still usable.
    coordinator.confirmLocal(digest);
}

// Both records print only their type name with "redacted", so none of the digests or identifiers
// passed in appear in the text.
TEST(PairingRecordsTest, TextFormsNameNoDigest) {
    std::ostringstream text;
    text << PeerAuthorization(peerLeaf, serverLeaf, std::string(64, 'c')) << " "
         << InstallationPublicBundle("id1", "id2", "id3", "id4", serverLeaf);
    EXPECT_EQ(text.str(), "PeerAuthorization(redacted) InstallationPublicBundle(redacted)");
}

}  // namespace
}  // namespace kavri::pairingcoordinatortest
