#pragma once
// The computer's state machine for pairing one phone: a 120-second window, one challenge per
// window with its confirmation code, the person's and the phone's confirmations, and a finish
// that records the transcript so it can never pair again. Talks to no network and stores
// nothing itself. Holds no lock: one pairing is driven from one thread at a time.
//
// Every operation but close() throws CompanionBackendError (pairingWindowAlreadyOpen,
// pairingWindowClosed, pairingAllocationConsumed, pairingReplay, transcriptMismatch,
// mutualConfirmationMissing, invalidConfirmation, invalidCredential); errors of the entropy and
// of the replay ledger pass on unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/host/CompanionEntropy.hpp"
#include "backend/pairing/PairingRecords.hpp"
#include "platform/system/CompanionClock.hpp"

namespace kavri {

class PairingCoordinator {
  public:
    static constexpr std::size_t maximumTranscriptBytes = 98'304;

    PairingCoordinator(std::shared_ptr<const CompanionClock> clock,
                       std::shared_ptr<CompanionEntropy> entropy,
                       std::shared_ptr<PairingConfirmationVerifying> confirmationVerifier,
                       std::shared_ptr<PairingReplayRecording> replayLedger);
    PairingCoordinator(const PairingCoordinator&) = delete;
    PairingCoordinator& operator=(const PairingCoordinator&) = delete;

    // Opens a fresh window unless a live one exists (pairingWindowAlreadyOpen); an expired or
    // finished window does not block. Entropy giving other than 16 bytes: invalidCredential.
    PairingWindow openWindow();

    // The window's one challenge for a transcript of 1 to 98,304 bytes (else
    // transcriptMismatch) and two different TLS leaf digests of 64 lower-case hexadecimal
    // digits (else invalidCredential); pairingReplay when the ledger holds the transcript's
    // digest. A refusal after the window check leaves the state as it was.
    PairingChallenge allocate(std::span<const std::uint8_t> canonicalTranscript,
                              std::string_view peerTLSLeafSHA256,
                              std::string_view serverTLSLeafSHA256);

    // The person confirmed the challenge with this digest; another digest closes the attempt
    // (transcriptMismatch).
    void confirmLocal(std::string_view transcriptSHA256);

    // The phone confirmed this digest with this signature; another digest (transcriptMismatch)
    // or a signature the verifier refuses (invalidConfirmation) closes the attempt.
    void confirmPeer(std::string_view transcriptSHA256, std::span<const std::uint8_t> signature);

    // Records the transcript in the ledger and answers the authorization once both sides
    // confirmed (else mutualConfirmationMissing, the window staying open). A failing ledger
    // leaves the confirmed window open, so finish may be tried again.
    PeerAuthorization finish();

    // Ends the attempt at once. Never throws.
    void close() noexcept;

  private:
    // The live window, or close() and pairingWindowClosed.
    const PairingWindow& activeWindow();
    // The challenge, or pairingWindowClosed with the window left open.
    const PairingChallenge& requireChallenge() const;

    std::shared_ptr<const CompanionClock> clock_;
    std::shared_ptr<CompanionEntropy> entropy_;
    std::shared_ptr<PairingConfirmationVerifying> confirmationVerifier_;
    std::shared_ptr<PairingReplayRecording> replayLedger_;
    std::optional<PairingWindow> window_;
    std::optional<PairingChallenge> challenge_;
    std::optional<std::string> peerTLSLeafSHA256_;
    std::optional<std::string> serverTLSLeafSHA256_;
    bool localConfirmed_ = false;
    bool peerConfirmed_ = false;
    bool finished_ = false;
};

}  // namespace kavri
