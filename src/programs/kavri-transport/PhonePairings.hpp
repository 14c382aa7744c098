#pragma once
// The paired phone as pairings and forgettings change it. A pairing is done once its phone is
// kept: the phone is then the paired one (with its succession from the phone it replaced, when
// it replaced another), the check-in starts afresh, and the app hears "phone_takeover" with its
// identifier and "phone_replaced" when it replaced another (also when its succession could not
// be kept), then "confirmed", whether or not the phone hears its last message. Forgetting removes
// the phone and its succession, sets the check-in unpaired and tells the app "unpaired". Both end
// the earlier phone's jobs. Each change is made, with its check-in change, its jobs and what the
// app hears of it, under one lock, so the check-in and the app follow the changes in the order they
// were made. A pairing refused tells the app nothing here: its window's end does. Any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "backend/pairing/CompanionPhoneSuccession.hpp"
#include "backend/pairing/PairingExchange.hpp"
#include "platform/system/Mutex.hpp"
#include "programs/kavri-transport/PairedPhoneFile.hpp"
#include "programs/kavri-transport/PhoneJobTracker.hpp"
#include "programs/kavri-transport/PhoneLinkSession.hpp"
#include "programs/kavri-transport/TransportAppEvents.hpp"

namespace kavri {

class PhonePairings {
  public:
    struct Parts {
        // The state folder, which holds the paired phone and its succession.
        std::filesystem::path state;
        std::shared_ptr<TransportAppEvents> events;
        std::shared_ptr<PhoneJobTracker> jobs;
        // Sets the check-in paired (true: no contact yet) or not; may be empty; must not throw.
        // Called under the lock.
        std::function<void(bool paired)> checkIn;
        // Runs the keeping of a paired phone, or answers false without running it (the person's
        // data is being deleted); what the keeping throws passes through. Empty: keeps always.
        // The connection's thread; must not wait for a deletion, which waits for the connection.
        std::function<bool(const std::function<void()>& keep)> admitKeeping = {};
    };

    explicit PhonePairings(Parts parts);

    // The paired phone; none when none is paired or its record cannot be read. Never throws.
    std::optional<PairedPhone> phone() const noexcept;
    // Counts the changes of the paired phone: a link admitted for the phone of one count knows
    // that phone is gone once the count moved on. Never throws.
    std::uint64_t changes() const noexcept;

    // Runs one phone's exchange on the stream (PairingExchange::serve) and keeps the phone it
    // pairs; true once kept. A refusal is logged (area "pairing"); a phone that may not be kept
    // now is refused as its window were closed. The connection's thread; never throws.
    bool pair(PairingExchange& exchange, CompanionByteStream& stream,
              const PairingConnectionFacts& facts);
    // Forgets the paired phone; when removal is given, only the pairing it names; nonePaired
    // when no phone's record was left to forget. Never throws.
    PhonePairingRemoval forget(const PrivateBetaPairingRemoval* removal);

  private:
    void keep(const PairedPhone& phone) REQUIRES(lock_);

    Parts parts_;
    PairedPhoneFile file_;
    CompanionPhoneSuccession succession_;
    Mutex lock_;
    // Whether a phone's record was here since it was last forgotten: one that another hand
    // removed (the deletion's files) is still forgotten, and the app told so.
    bool recorded_ GUARDED_BY(lock_);
    std::atomic<std::uint64_t> changes_{0};
};

}  // namespace kavri
