#pragma once
// The paired phone's check-in as this program keeps it: started from the sealed file (or, when
// that is missing or unreadable, from whether a phone is paired), made a contact at each
// message of the phone, carried forward and saved every checkpoint interval, and set anew when
// a phone pairs (no contact yet) or is forgotten. Each saved state is told to the services (the
// "phoneCheckIn" relay call) and each change of the standing to the app ("phone_check_in", a
// kept fact). A contact saves at most once per checkpoint interval unless it changes the
// standing. Without a paired phone the file is removed rather than saved. A failed save is logged
// (area "pairing") and the state is kept in memory. Any thread; a checkpoint thread runs while the
// object lives.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "backend/pairing/PhoneCheckIn.hpp"
#include "backend/pairing/PhoneCheckInFile.hpp"
#include "platform/system/CountingSignal.hpp"
#include "platform/system/Mutex.hpp"
#include "programs/kavri-transport/TransportAppEvents.hpp"

namespace kavri {

class PhoneCheckInKeeper {
  public:
    // The sealed file's name in the state folder.
    static constexpr std::string_view fileName = "phone-check-in.v1.sealed";

    struct Parts {
        std::shared_ptr<PhoneCheckInFile> file;
        // Reads the clocks now.
        std::function<PhoneCheckInReading()> clock;
        PhoneCheckInPeriod period;
        // Tells the services a saved state; may be empty; must not throw.
        std::function<void(const PhoneCheckInState&)> tell;
        std::shared_ptr<TransportAppEvents> events;
    };

    // paired: whether a phone is paired now, which a stored state never overrides.
    PhoneCheckInKeeper(Parts parts, bool paired);
    ~PhoneCheckInKeeper();
    PhoneCheckInKeeper(const PhoneCheckInKeeper&) = delete;
    PhoneCheckInKeeper& operator=(const PhoneCheckInKeeper&) = delete;

    // The phone made contact now.
    void contact();
    // A phone was paired (true: no contact yet) or forgotten (false).
    void setPaired(bool paired);
    // The standing now.
    PhoneStanding standing() const;

  private:
    // What a change tells once the lock is released: the saved state, and the standing.
    struct Telling {
        PhoneCheckInState saved;
        PhoneStanding standing;
    };
    // Replaces the state and saves it.
    Telling change(PhoneCheckInState state) REQUIRES(lock_);
    void tell(const Telling& telling) EXCLUDES(lock_);
    void checkpoint();

    Parts parts_;
    mutable Mutex lock_;
    PhoneCheckInState state_ GUARDED_BY(lock_);
    std::optional<std::chrono::steady_clock::time_point> saved_ GUARDED_BY(lock_);
    CountingSignal ending_;
    std::thread checkpoints_;
};

}  // namespace kavri
