/*
 * Keeps the paired phone's record and its succession in the state folder, along with a recorded_
 * flag and an atomic count of changes. pair runs the exchange with a callback that keeps the phone
 * under lock_, through admitKeeping when it is set. Any exception is logged and turned into false.
 * keep saves the record first, so a failed save changes nothing, and then updates the count,
 * check-in, succession, jobs and events. forget checks that the removal names the held pairing,
 * removes the record and resets the same things.
 */
#include "programs/kavri-transport/PhonePairings.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/CompanionBackendError.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

PhonePairings::PhonePairings(Parts parts)
    : parts_(std::move(parts)),
      file_(parts_.state),
      succession_([state = parts_.state] { return state; }) {
    // Receives the error from exists, so a failing check counts as no record instead of throwing.
    std::error_code failed;
    MutexLock hold(lock_);
    recorded_ = std::filesystem::exists(parts_.state / PairedPhoneFile::filename, failed);
}

std::optional<PairedPhone> PhonePairings::phone() const noexcept {
    return file_.load();
}

std::uint64_t PhonePairings::changes() const noexcept {
    return changes_.load();
}

bool PhonePairings::pair(PairingExchange& exchange, CompanionByteStream& stream,
                         const PairingConnectionFacts& facts) {
    try {
        exchange.serve(stream, facts, [this](const PairedPhone& phone) {
            const auto keepIt = [&] {
                MutexLock hold(lock_);
                keep(phone);
            };
            // With no admitKeeping set, the phone is kept at once.
            if (!parts_.admitKeeping) return keepIt();
            // A refusal surfaces as an exception, so it takes the same logged, false-returning
            // path as any other failure.
            if (!parts_.admitKeeping(keepIt)) throw CompanionBackendError::pairingWindowClosed();
        });
        return true;
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the phone was not paired", error);
        return false;
    }
}

void PhonePairings::keep(const PairedPhone& phone) {
    // Loaded before the save, so the earlier phone's key can be compared.
    const auto earlier = file_.load();
    file_.save(phone);  // a failure refuses the pairing, nothing changed
    recorded_ = true;
    ++changes_;
    if (parts_.checkIn) parts_.checkIn(true);
    // Re-pairing the same device key gives no takeover or replaced events, only confirmed.
    const bool replaced = earlier && earlier->mobileDeviceKeyID() != phone.mobileDeviceKeyID();
    if (replaced) {
        // A succession that cannot be kept is logged where it is written; the takeover stands.
        succession_.write(earlier->mobileDeviceKeyID(), phone.mobileDeviceKeyID());
        parts_.jobs->clear();  // the earlier phone's jobs end with its pairing
        parts_.events->tell(
            TransportAppEvents::event("phone_takeover", {{"phone", phone.mobileDeviceKeyID()}}));
        parts_.events->tell(TransportAppEvents::event("phone_replaced"));
    }
    parts_.events->tell(TransportAppEvents::event("confirmed"));
}

PhonePairingRemoval PhonePairings::forget(const PrivateBetaPairingRemoval* removal) {
    MutexLock hold(lock_);
    if (removal) {
        const auto phone = file_.load();
        if (!phone || !removal->names(phone->sessionID(), phone->transcriptSHA256(),
                                      phone->mobileDeviceKeyID())) {
            return PhonePairingRemoval::otherPairing;
        }
    }
    try {
        // A false remove still counts when recorded_ is set: if the record was deleted elsewhere,
        // the first forget answers removed and the next answers nonePaired.
        if (!file_.remove() && !recorded_) return PhonePairingRemoval::nonePaired;
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the paired phone could not be forgotten", error);
        return PhonePairingRemoval::notForgotten;
    }
    recorded_ = false;
    ++changes_;
    succession_.clear();
    if (parts_.checkIn) parts_.checkIn(false);
    parts_.jobs->clear();
    parts_.events->tell(TransportAppEvents::event("unpaired"));
    return PhonePairingRemoval::removed;
}

}  // namespace kavri
