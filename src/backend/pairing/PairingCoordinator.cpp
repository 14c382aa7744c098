/*
 * Runs one phone's pairing as a sequence of calls: openWindow, then allocate, then confirmLocal
 * and confirmPeer in either order, then finish. Every step after openWindow first passes
 * activeWindow, which closes the attempt once the window has ended. allocate binds the transcript
 * digest and both TLS leaf digests to the window. finish writes that digest to the replay ledger,
 * so the same transcript is refused by any later allocate.
 */
#include "backend/pairing/PairingCoordinator.hpp"

#include "backend/host/CompanionBackendError.hpp"
#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "platform/crypto/Sha256.hpp"

namespace kavri {

namespace {

using operationrecord::isDigest;

// Sixteen random bytes become the 32 hexadecimal digits of the window ID.
constexpr std::size_t windowIDBytes = 16;

}  // namespace

PairingCoordinator::PairingCoordinator(
    std::shared_ptr<const CompanionClock> clock, std::shared_ptr<CompanionEntropy> entropy,
    std::shared_ptr<PairingConfirmationVerifying> confirmationVerifier,
    std::shared_ptr<PairingReplayRecording> replayLedger)
    : clock_(std::move(clock)),
      entropy_(std::move(entropy)),
      confirmationVerifier_(std::move(confirmationVerifier)),
      replayLedger_(std::move(replayLedger)) {}

PairingWindow PairingCoordinator::openWindow() {
    // A window blocks a new one only while it is still live. After finish or close, window_ is
    // empty, so the check passes.
    if (window_ && !finished_ && clock_->now() < window_->expiresAt) {
        throw CompanionBackendError::pairingWindowAlreadyOpen();
    }
    // Entropy is read before any state changes, so a failing or short read leaves the earlier
    // attempt as it was.
    const auto bytes = entropy_->randomBytes(windowIDBytes);
    if (bytes.size() != windowIDBytes) throw CompanionBackendError::invalidCredential();
    const auto openedAt = clock_->now();
    window_ = PairingWindow{lowerHex(bytes.data(), bytes.size()), openedAt,
                            openedAt + PairingWindow::lifetime};
    // Clears what an expired earlier window may have left behind.
    challenge_.reset();
    peerTLSLeafSHA256_.reset();
    serverTLSLeafSHA256_.reset();
    localConfirmed_ = false;
    peerConfirmed_ = false;
    finished_ = false;
    return *window_;
}

const PairingWindow& PairingCoordinator::activeWindow() {
    // Expiry is strict: at exactly expiresAt the window counts as closed. close() clears
    // everything, so a later call finds no window even if the clock reads earlier.
    if (!window_ || finished_ || !(clock_->now() < window_->expiresAt)) {
        close();
        throw CompanionBackendError::pairingWindowClosed();
    }
    return *window_;
}

const PairingChallenge& PairingCoordinator::requireChallenge() const {
    if (!challenge_) throw CompanionBackendError::pairingWindowClosed();
    return *challenge_;
}

PairingChallenge PairingCoordinator::allocate(std::span<const std::uint8_t> canonicalTranscript,
                                              std::string_view peerTLSLeafSHA256,
                                              std::string_view serverTLSLeafSHA256) {
    const auto& window = activeWindow();
    // Checked before the inputs, so a second allocate is refused as consumed even when its
    // arguments are bad.
    if (challenge_) throw CompanionBackendError::pairingAllocationConsumed();
    if (!isDigest(peerTLSLeafSHA256) || !isDigest(serverTLSLeafSHA256) ||
        peerTLSLeafSHA256 == serverTLSLeafSHA256) {
        throw CompanionBackendError::invalidCredential();
    }
    if (canonicalTranscript.empty() || canonicalTranscript.size() > maximumTranscriptBytes) {
        throw CompanionBackendError::transcriptMismatch();
    }
    auto digest = Sha256::hexDigest(std::string_view(
        reinterpret_cast<const char*>(canonicalTranscript.data()), canonicalTranscript.size()));
    // The ledger is consulted before anything is stored. A replay or a ledger error therefore
    // leaves the window without a challenge.
    if (replayLedger_->contains(digest)) throw CompanionBackendError::pairingReplay();
    // The code is derived from the digest alone, so the person can compare it with the one the
    // phone shows.
    auto code = CompanionPrivateBetaWireProtocol::shortAuthenticationString(digest);
    challenge_ = PairingChallenge{std::move(digest), std::move(code), window.expiresAt};
    peerTLSLeafSHA256_ = std::string(peerTLSLeafSHA256);
    serverTLSLeafSHA256_ = std::string(serverTLSLeafSHA256);
    return *challenge_;
}

void PairingCoordinator::confirmLocal(std::string_view transcriptSHA256) {
    activeWindow();
    // A mismatch ends the attempt, but repeating the matching digest changes nothing.
    if (requireChallenge().transcriptSHA256 != transcriptSHA256) {
        close();
        throw CompanionBackendError::transcriptMismatch();
    }
    localConfirmed_ = true;
}

void PairingCoordinator::confirmPeer(std::string_view transcriptSHA256,
                                     std::span<const std::uint8_t> signature) {
    activeWindow();
    if (requireChallenge().transcriptSHA256 != transcriptSHA256) {
        close();
        throw CompanionBackendError::transcriptMismatch();
    }
    // The verifier is reached only after the digest matched the challenge.
    if (!confirmationVerifier_->verify(signature, transcriptSHA256)) {
        close();
        throw CompanionBackendError::invalidConfirmation();
    }
    peerConfirmed_ = true;
}

PeerAuthorization PairingCoordinator::finish() {
    activeWindow();
    const auto& challenge = requireChallenge();
    // Missing confirmations leave the window open, so the caller can retry after the other side
    // confirms.
    if (!localConfirmed_ || !peerConfirmed_) {
        throw CompanionBackendError::mutualConfirmationMissing();
    }
    if (!peerTLSLeafSHA256_ || !serverTLSLeafSHA256_) {
        throw CompanionBackendError::invalidCredential();
    }
    // The ledger is written before any state changes. If insert throws, the confirmed attempt
    // survives and finish can run again.
    replayLedger_->insert(challenge.transcriptSHA256);
    finished_ = true;
    // challenge_ is kept, so the reference used below stays valid. The next activeWindow call
    // closes what remains.
    window_.reset();
    return PeerAuthorization(*peerTLSLeafSHA256_, *serverTLSLeafSHA256_,
                             challenge.transcriptSHA256);
}

// finished_ is left as it is; with window_ empty, activeWindow refuses regardless.
void PairingCoordinator::close() noexcept {
    window_.reset();
    challenge_.reset();
    peerTLSLeafSHA256_.reset();
    serverTLSLeafSHA256_.reset();
    localConfirmed_ = false;
    peerConfirmed_ = false;
}

}  // namespace kavri
