#pragma once
// The computer's side of the pairing exchange (PairingMessages.hpp describes the messages):
// opens and closes pairing windows, runs one phone's exchange on a connection through the
// pairing coordinator, checks the phone's confirmation signature with the record-signing key of
// its hello, and waits for the person's confirmation on the computer until the window ends.
// Guards the coordinator with one lock: the window calls come from the app's thread, the
// exchange from the connection's thread. A pairing both sides confirmed is one step that the
// window's end cannot split: the end waits until its phone is kept and told so, or refused.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/host/CompanionEntropy.hpp"
#include "backend/pairing/CompanionByteStream.hpp"
#include "backend/pairing/PairedPhone.hpp"
#include "backend/pairing/PairingCoordinator.hpp"
#include "backend/pairing/PairingMessages.hpp"
#include "platform/system/CompanionClock.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

// What the TLS layer knows of one pairing connection.
struct PairingConnectionFacts {
    std::string clientTLSLeafSHA256;  // SHA-256 of the phone's certificate (DER)
    std::string serverTLSLeafSHA256;  // SHA-256 of the computer's certificate (DER)
    std::string clientTLSKeySHA256;   // SHA-256 of the phone certificate's SubjectPublicKeyInfo
};

// Reads one pairing frame's message from the stream. Throws PrivateBetaOperationWireError
// (invalidFrame for a bad length or a stream that ends inside or before a frame, invalidMessage
// for a bad message) or the stream's error.
PairingMessage readPairingMessage(CompanionByteStream& stream);
// Writes one message's frame. Throws the stream's error.
void writePairingMessage(CompanionByteStream& stream, const PairingMessage& message);

class PairingExchange {
  public:
    // Told the challenge of each phone that reached it, for the person's screen; called on the
    // connection's thread without the lock held. Must not throw.
    using ChallengeObserver = std::function<void(const PairingChallenge&)>;

    // desktopKeys: the computer's four public keys; desktopTLSKeySHA256 is taken from them.
    PairingExchange(std::shared_ptr<const CompanionClock> clock,
                    std::shared_ptr<CompanionEntropy> entropy,
                    std::shared_ptr<PairingReplayRecording> replayLedger,
                    PairingPublicKeys desktopKeys, ChallengeObserver observer = {});
    ~PairingExchange();
    PairingExchange(const PairingExchange&) = delete;
    PairingExchange& operator=(const PairingExchange&) = delete;

    // Opens a window (throws as PairingCoordinator::openWindow). Any thread.
    PairingWindow openWindow();
    // Ends the window and any exchange waiting in it, once an exchange whose pairing both sides
    // confirmed has kept and told its phone (or refused it); answers whether the window paired a
    // phone (kept it). Any thread but that of a connection whose pairing is completing; never
    // throws.
    bool closeWindow() noexcept;
    // Whether a window is open and not yet past its end. Any thread.
    bool windowOpen() const;
    // The challenge the window allocated, if any. Any thread.
    std::optional<PairingChallenge> challenge() const;
    // The person confirmed the code of this digest (throws as PairingCoordinator::confirmLocal).
    // Any thread.
    void confirmLocal(std::string_view transcriptSHA256);

    // Runs one phone's exchange on the connection and answers the paired phone once both sides
    // confirmed, after keep (when given) kept it and before the phone hears it is paired; a
    // failing keep refuses the pairing with its error. Once kept, the phone is paired: a failure
    // to tell it so (the phone left) is logged (area "pairing") and the phone still answered.
    // Any refusal is sent to the phone as "desktop_pairing_refused" with the error's case name,
    // logged, and thrown:
    // CompanionBackendError (pairingWindowClosed, transcriptMismatch for another session,
    // invalidCredential for a TLS key other than the certificate's or keys the computer holds,
    // invalidConfirmation, pairingReplay, ...), PrivateBetaOperationWireError for a malformed or
    // unexpected message, or the stream's error. A failure after the challenge closes the window.
    // The connection's thread.
    PairedPhone serve(CompanionByteStream& stream, const PairingConnectionFacts& facts,
                      const std::function<void(const PairedPhone&)>& keep = {});

  private:
    class SignatureCheck;

    PairingChallenge allocate(const MobilePairingHello& hello, const PairingConnectionFacts& facts,
                              std::string_view sessionID);
    // The paired phone once both sides confirmed; its pairing is then completing (completing_).
    PairedPhone awaitBothConfirmations(const MobilePairingHello& hello,
                                       const PairingChallenge& challenge);
    // Keeps the completing pairing's phone and tells it so, or refuses it with keep's error;
    // either way the pairing is no longer completing.
    void keepAndTell(CompanionByteStream& stream, const PairedPhone& phone,
                     const std::function<void(const PairedPhone&)>& keep);
    void completed(bool kept) noexcept;
    // Sends the phone the pairing's last message; a failure is logged, never thrown.
    static void tellPaired(CompanionByteStream& stream) noexcept;

    std::shared_ptr<const CompanionClock> clock_;
    PairingPublicKeys desktopKeys_;
    ChallengeObserver observer_;
    std::shared_ptr<SignatureCheck> signatureCheck_;
    mutable Mutex lock_;
    std::condition_variable_any confirmed_;
    // Told when a completing pairing is done.
    std::condition_variable_any pairingDone_;
    PairingCoordinator coordinator_ GUARDED_BY(lock_);
    std::optional<PairingWindow> window_ GUARDED_BY(lock_);
    std::optional<PairingChallenge> challenge_ GUARDED_BY(lock_);
    // Pairings that both sides confirmed, whose phone is not yet kept and told (or refused).
    int completing_ GUARDED_BY(lock_) = 0;
    // Whether the window opened last paired a phone.
    bool paired_ GUARDED_BY(lock_) = false;
};

}  // namespace kavri
