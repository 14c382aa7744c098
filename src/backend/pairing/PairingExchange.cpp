/*
 * Runs the computer's side of pairing over a byte stream, wrapping PairingCoordinator behind one
 * mutex. serve checks the window, sends the computer's hello, and reads the phone's hello. It then
 * allocates the challenge from a canonical transcript and shows it through the observer. Next it
 * reads the phone's confirmation and waits until the person confirms too. Finally it hands the
 * phone to keep and tells the phone it is paired. confirmLocal arrives from another thread and
 * wakes the waiting serve through confirmed_. completing_ lets closeWindow wait for a pairing that
 * both sides already confirmed.
 */
#include "backend/pairing/PairingExchange.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "logging/KavriLog.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/errors/KavriError.hpp"

namespace kavri {

namespace {

// How often a waiting exchange looks at the clock again: the window may end by the clock alone.
constexpr std::chrono::milliseconds confirmationPoll{250};

// readSome may return fewer bytes than asked for, so the loop continues until the buffer is full.
// A read of zero bytes means the stream ended early.
void readExactly(CompanionByteStream& stream, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::size_t count = stream.readSome(buffer.subspan(done));
        if (count == 0) throw PrivateBetaOperationWireError::invalidFrame();
        done += count;
    }
}

// The case name of a refusal, or "failed" for an error that names none.
std::string refusalReason(const std::exception& error) {
    // Only a KavriError description of 1 to maximumReasonBytes letters is sent to the phone. A
    // description with a space, digit or punctuation becomes "failed".
    if (const auto* known = dynamic_cast<const KavriError*>(&error)) {
        const std::string& name = known->description();
        const bool isName =
            !name.empty() && name.size() <= DesktopPairingRefused::maximumReasonBytes &&
            std::all_of(name.begin(), name.end(),
                        [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
        if (isName) return name;
    }
    return "failed";
}

template <typename Message>
Message expect(CompanionByteStream& stream) {
    PairingMessage message = readPairingMessage(stream);
    auto* wanted = std::get_if<Message>(&message);
    if (wanted == nullptr) throw PrivateBetaOperationWireError::invalidMessage();
    return std::move(*wanted);
}

}  // namespace

// A 4-byte prefix announces the payload length. The payload is then read in full before it is
// decoded.
PairingMessage readPairingMessage(CompanionByteStream& stream) {
    std::array<std::uint8_t, 4> prefix{};
    readExactly(stream, prefix);
    std::vector<std::uint8_t> payload(PairingMessages::announcedBytes(prefix));
    readExactly(stream, payload);
    return PairingMessages::decode(payload);
}

void writePairingMessage(CompanionByteStream& stream, const PairingMessage& message) {
    stream.writeAll(PairingMessages::frame(message));
}

// Checks the phone's confirmation with the record-signing key of the hello being served.
class PairingExchange::SignatureCheck final : public PairingConfirmationVerifying {
  public:
    // Only under the exchange's lock, as the coordinator calls verify.
    void expect(const P256PublicKeyX963& key) { key_ = key; }

    // Before allocate sets a key, every signature is refused. Errors from parsing the key or
    // checking the signature become false, which keeps the call noexcept. The signature covers
    // confirmationMessage of the digest, not the bare digest.
    bool verify(std::span<const std::uint8_t> signature,
                std::string_view transcriptSHA256) noexcept override {
        if (!key_) return false;
        try {
            return P256PublicKey::fromX963(*key_).verifySignatureDER(
                PairingTranscript::confirmationMessage(transcriptSHA256), signature);
        } catch (const std::exception&) {
            return false;
        }
    }

  private:
    std::optional<P256PublicKeyX963> key_;
};

// The coordinator's verifier is this exchange's SignatureCheck, so the key set by allocate decides
// confirmPeer.
PairingExchange::PairingExchange(std::shared_ptr<const CompanionClock> clock,
                                 std::shared_ptr<CompanionEntropy> entropy,
                                 std::shared_ptr<PairingReplayRecording> replayLedger,
                                 PairingPublicKeys desktopKeys, ChallengeObserver observer)
    : clock_(clock),
      desktopKeys_(std::move(desktopKeys)),
      observer_(std::move(observer)),
      signatureCheck_(std::make_shared<SignatureCheck>()),
      coordinator_(std::move(clock), std::move(entropy), signatureCheck_, std::move(replayLedger)) {
}

PairingExchange::~PairingExchange() = default;

// If the coordinator refuses, the exchange's copies stay as they were. Otherwise they restart with
// the new window.
PairingWindow PairingExchange::openWindow() {
    MutexLock hold(lock_);
    auto window = coordinator_.openWindow();
    window_ = window;
    challenge_.reset();
    paired_ = false;
    return window;
}

// The notify wakes a waiting serve. Its next finish finds the window closed and stops.
bool PairingExchange::closeWindow() noexcept {
    MutexLock hold(lock_);
    coordinator_.close();
    window_.reset();
    challenge_.reset();
    confirmed_.notify_all();
    // A pairing that both sides confirmed is finished, not cut: its phone hears what the
    // computer did.
    while (completing_ > 0) pairingDone_.wait(lock_);
    return paired_;
}

// Uses the exchange's copy. awaitBothConfirmations clears it once a pairing finishes.
bool PairingExchange::windowOpen() const {
    MutexLock hold(lock_);
    return window_ && clock_->now() < window_->expiresAt;
}

std::optional<PairingChallenge> PairingExchange::challenge() const {
    MutexLock hold(lock_);
    return challenge_;
}

void PairingExchange::confirmLocal(std::string_view transcriptSHA256) {
    {
        MutexLock hold(lock_);
        try {
            // Any failure clears the exchange's copies of the window and challenge before
            // rethrowing.
            coordinator_.confirmLocal(transcriptSHA256);
        } catch (...) {
            window_.reset();
            challenge_.reset();
            throw;
        }
    }
    // Sent after the lock is released, so a waiting serve retries finish at once instead of after
    // the next poll.
    confirmed_.notify_all();
}

PairingChallenge PairingExchange::allocate(const MobilePairingHello& hello,
                                           const PairingConnectionFacts& facts,
                                           std::string_view sessionID) {
    // The phone must echo the window ID sent in the computer's hello.
    if (hello.sessionID != sessionID) throw CompanionBackendError::transcriptMismatch();
    // The phone's announced TLS key must be the one seen on the connection. Its device key and TLS
    // key must also differ from the computer's.
    if (hello.keys.tlsKeySHA256() != facts.clientTLSKeySHA256 ||
        hello.keys.deviceKeyID() == desktopKeys_.deviceKeyID() ||
        hello.keys.tlsKeySHA256() == desktopKeys_.tlsKeySHA256()) {
        throw CompanionBackendError::invalidCredential();
    }
    const auto transcript =
        PairingTranscript::canonical(DesktopPairingHello{std::string(sessionID), desktopKeys_},
                                     hello, facts.clientTLSLeafSHA256, facts.serverTLSLeafSHA256);
    MutexLock hold(lock_);
    auto challenge =
        coordinator_.allocate(transcript, facts.clientTLSLeafSHA256, facts.serverTLSLeafSHA256);
    // Set only after allocate succeeds, so a refused allocation leaves the expected key unchanged.
    signatureCheck_->expect(hello.keys.recordSigning);
    challenge_ = challenge;
    return challenge;
}

PairedPhone PairingExchange::awaitBothConfirmations(const MobilePairingHello& hello,
                                                    const PairingChallenge& challenge) {
    MutexLock hold(lock_);
    // mutualConfirmationMissing means the person has not confirmed yet, so the loop waits. Any
    // other error, such as a closed or expired window, ends the wait.
    for (;;) {
        try {
            coordinator_.finish();
            window_.reset();
            challenge_.reset();
            PairedPhone phone(hello.sessionID, challenge.transcriptSHA256, hello.phoneName,
                              hello.keys, desktopKeys_.deviceKeyID(), desktopKeys_.tlsKeySHA256());
            // From here, closeWindow waits until keepAndTell reports through completed().
            ++completing_;
            return phone;
        } catch (const CompanionBackendError& error) {
            if (error.kind() != CompanionBackendError::Case::mutualConfirmationMissing) throw;
        }
        // The wait is bounded because expiry happens by the clock alone and nothing signals it.
        confirmed_.wait_for(lock_, confirmationPoll);
    }
}

void PairingExchange::keepAndTell(CompanionByteStream& stream, const PairedPhone& phone,
                                  const std::function<void(const PairedPhone&)>& keep) {
    try {
        // completed(false) must run before the rethrow. Otherwise serve's catch would call
        // closeWindow, which would wait on this pairing's completing_ forever.
        if (keep) keep(phone);
    } catch (...) {
        completed(false);
        throw;
    }
    // The phone is told before completed, so closeWindow returns only after the Paired message was
    // attempted.
    tellPaired(stream);
    completed(true);
}

void PairingExchange::completed(bool kept) noexcept {
    {
        MutexLock hold(lock_);
        --completing_;
        // Once a pairing is kept, paired_ stays true until the next openWindow.
        paired_ = paired_ || kept;
    }
    pairingDone_.notify_all();
}

void PairingExchange::tellPaired(CompanionByteStream& stream) noexcept {
    try {
        writePairingMessage(stream, DesktopPairingPaired{});
        KavriLog::info("pairing", "a phone was paired");
    } catch (const std::exception& error) {
        // The phone is kept, so the pairing stands; only its last message was lost.
        KavriLog::warning("pairing", "a phone was paired but could not be told so", error);
    }
}

// Stream I/O happens outside the lock. The lock is taken only for the window check and the
// coordinator calls.
PairedPhone PairingExchange::serve(CompanionByteStream& stream, const PairingConnectionFacts& facts,
                                   const std::function<void(const PairedPhone&)>& keep) {
    bool challenged = false;
    try {
        std::string sessionID;
        {
            MutexLock hold(lock_);
            if (!window_ || !(clock_->now() < window_->expiresAt)) {
                throw CompanionBackendError::pairingWindowClosed();
            }
            // The ID is copied so the lock is not held while writing to the stream.
            sessionID = window_->opaqueWindowID;
        }
        writePairingMessage(stream, DesktopPairingHello{sessionID, desktopKeys_});
        const auto hello = expect<MobilePairingHello>(stream);
        const auto challenge = allocate(hello, facts, sessionID);
        // Failures before this point leave the window open for another phone. Failures after it
        // close the window.
        challenged = true;
        // Called outside the lock, so the observer may call challenge() or confirmLocal().
        if (observer_) observer_(challenge);
        const auto confirmation = expect<MobilePairingConfirmation>(stream);
        {
            MutexLock hold(lock_);
            // A mismatched digest or refused signature closes the coordinator's attempt. The catch
            // below then clears the exchange's copies.
            coordinator_.confirmPeer(confirmation.transcriptSHA256, confirmation.signature);
        }
        auto phone = awaitBothConfirmations(hello, challenge);
        keepAndTell(stream, phone, keep);
        return phone;
    } catch (const std::exception& error) {
        // closeWindow also wakes a confirmLocal caller's counterpart and waits for no completion,
        // since completing_ is already back to zero here.
        if (challenged) closeWindow();
        const std::string reason = refusalReason(error);
        KavriLog::warning("pairing", "a phone's pairing was refused: " + reason);
        // Best effort: a failed refusal write is ignored, and the original error is rethrown.
        try {
            writePairingMessage(stream, DesktopPairingRefused{reason});
        } catch (const std::exception&) {
            // The phone may have left already; the refusal above is what counts.
        }
        throw;
    }
}

}  // namespace kavri
