#pragma once
// Deletes stored operations once they have expired, never one in use, and wakes exactly when the
// next one falls due instead of polling. At launch it also clears what an earlier run left: folders
// without a manifest, removals and writes that a kill ended and, unless the continuity record
// proves the computer ran on since the last sweep (same boot, clock not gone back), every
// operation nobody holds but the answered ones the phone has not acknowledged (their sealed
// result stays until the request expires). Every sweep records the time in the continuity
// record. It keeps holds for callers whose operation must survive sweeps.
//
// Own it with std::shared_ptr: armed sweeps hold it weakly, and one due after its end does
// nothing. Any thread may call it; its one lock serialises sweeps, launch clean-up, admitted(),
// hold(), release() and withoutSweeping() bodies, and is held across a whole sweep. Lock order:
// the expiry's lock, then the continuity record's, the store's or the waker's. No operation
// reports a failure.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/jobs/WallClockWaking.hpp"
#include "backend/pairing/PrivateBetaOperationContinuity.hpp"
#include "platform/system/CompanionClock.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class PrivateBetaOperationExpiry : public std::enable_shared_from_this<PrivateBetaOperationExpiry> {
  public:
    // No holds, no wake armed; nothing is read or swept. None may be null.
    PrivateBetaOperationExpiry(std::shared_ptr<PrivateBetaPersistentOperationStore> store,
                               std::shared_ptr<const CompanionClock> clock,
                               std::shared_ptr<WallClockWaking> waking,
                               std::shared_ptr<PrivateBetaOperationContinuity> continuity);
    PrivateBetaOperationExpiry(const PrivateBetaOperationExpiry&) = delete;
    PrivateBetaOperationExpiry& operator=(const PrivateBetaOperationExpiry&) = delete;

    PrivateBetaPersistentOperationStore& store() const noexcept { return *store_; }

    // Records the time, deletes expired unheld operations and arms the next wake for the
    // earliest expiry kept (cancels it when none is kept or the store cannot be listed).
    void sweep();
    // Launch clean-up (folders without a manifest; every unheld operation when continuity is not
    // proven), then sweep().
    void sweepAtLaunch();
    // Runs body while no sweep can run; answers its value or passes on its exception. body must
    // not call back into the expiry.
    template <typename Body>
    auto withoutSweeping(Body&& body) {
        MutexLock guard(lock_);
        return std::forward<Body>(body)();
    }
    // Brings the next wake forward to expiresAt when that is earlier.
    void admitted(UtcMilliseconds expiresAt);
    // Holds the operation until release(); a refusal of the store is ignored.
    void hold(std::string_view requestID);
    // Ends the newest hold of the request (if any), then sweeps.
    void release(std::string_view requestID);

  private:
    void sweepLocked() REQUIRES(lock_);
    void arm(std::optional<UtcMilliseconds> time) REQUIRES(lock_);

    const std::shared_ptr<PrivateBetaPersistentOperationStore> store_;
    const std::shared_ptr<const CompanionClock> clock_;
    const std::shared_ptr<WallClockWaking> waking_;
    const std::shared_ptr<PrivateBetaOperationContinuity> continuity_;
    Mutex lock_;
    std::map<std::string, std::vector<PrivateBetaOperationHold>, std::less<>> holds_
        GUARDED_BY(lock_);
    std::optional<UtcMilliseconds> nextWake_ GUARDED_BY(lock_);
};

}  // namespace kavri
