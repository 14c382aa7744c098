/*
 * Each sweep runs under lock_: it records the time in the continuity record, removes expired
 * operations and re-arms the single wall-clock wake for the earliest expiry the store returns.
 * Admissions only move that wake earlier, and each release of a hold ends with a fresh sweep.
 */
#include "backend/jobs/PrivateBetaOperationExpiry.hpp"

#include <utility>

namespace kavri {

PrivateBetaOperationExpiry::PrivateBetaOperationExpiry(
    std::shared_ptr<PrivateBetaPersistentOperationStore> store,
    std::shared_ptr<const CompanionClock> clock, std::shared_ptr<WallClockWaking> waking,
    std::shared_ptr<PrivateBetaOperationContinuity> continuity)
    : store_(std::move(store)),
      clock_(std::move(clock)),
      waking_(std::move(waking)),
      continuity_(std::move(continuity)) {}

void PrivateBetaOperationExpiry::arm(std::optional<UtcMilliseconds> time) {
    std::optional<WallClockWaking::Time> at;
    if (time) at = WallClockWaking::Time(*time);
    // The callback keeps only a weak reference, so a wake that fires after the expiry is gone does
    // nothing; a none time is passed on as none.
    waking_->wake(at, [weak = weak_from_this()] {
        if (const auto expiry = weak.lock()) expiry->sweep();
    });
}

void PrivateBetaOperationExpiry::sweepLocked() {
    const auto now = clock_->now();
    // The time is recorded before removal is tried, so even a sweep whose listing fails counts as
    // seen.
    continuity_->seen(now);
    std::optional<UtcMilliseconds> earliest;
    try {
        earliest = store_->removeExpiredOperations(now);
    } catch (const std::exception&) {
        earliest.reset();  // the root cannot be listed; the next admission or launch re-arms
    }
    nextWake_ = earliest;
    arm(earliest);
}

void PrivateBetaOperationExpiry::sweep() {
    MutexLock guard(lock_);
    sweepLocked();
}

void PrivateBetaOperationExpiry::sweepAtLaunch() {
    MutexLock guard(lock_);
    try {
        store_->removeOperationsWithoutManifest();
    } catch (const std::exception&) {
        // The root cannot be listed; the sweep below meets the same.
    }
    if (!continuity_->proveAtLaunch(clock_->now())) {
        try {
            store_->removeUnheldOperations();
        } catch (const std::exception&) {
            // As above.
        }
    }
    sweepLocked();
}

void PrivateBetaOperationExpiry::admitted(UtcMilliseconds expiresAt) {
    MutexLock guard(lock_);
    // With a wake due at 1,000, an admission expiring at 2,000 changes nothing, while one at 500
    // re-arms for 500; with no wake set, any admission arms.
    if (nextWake_ && *nextWake_ <= expiresAt) return;
    nextWake_ = expiresAt;
    arm(expiresAt);
}

void PrivateBetaOperationExpiry::hold(std::string_view requestID) {
    MutexLock guard(lock_);
    try {
        auto held = store_->hold(requestID);
        // Holds stack per request, so two hold() calls need two release() calls before the
        // operation is unheld.
        auto& list = holds_[std::string(requestID)];
        list.push_back(std::move(held));
    } catch (const std::exception&) {
        // The caller learns nothing: a missing or removed operation has nothing to keep.
    }
}

void PrivateBetaOperationExpiry::release(std::string_view requestID) {
    {
        MutexLock guard(lock_);
        const auto found = holds_.find(requestID);
        if (found != holds_.end()) {
            if (!found->second.empty()) {
                found->second.back().end();
                found->second.pop_back();
            }
            if (found->second.empty()) holds_.erase(found);
        }
    }
    // sweep() takes lock_ itself, so the guarded scope above closes first.
    sweep();
}

}  // namespace kavri
