/*
 * Implements the stop-and-pause token: one mutex guards the cancel flag, the set of pause holders,
 * the pause counter and the observer. pause and resume both go through change, which edits the set
 * under the lock, copies the observer and the set, and calls the observer only after unlocking.
 * waitWhilePaused and wait poll in 0.1 s slices, so a cancel ends either wait within about one
 * slice.
 */
#include "backend/models/TranscriptionCancellation.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace kavri {

namespace {
constexpr auto pollStep = std::chrono::milliseconds(100);
}  // namespace

void TranscriptionCancellation::cancel() {
    MutexLock guard(lock_);
    cancelled_ = true;
}

bool TranscriptionCancellation::isCancelled() const {
    MutexLock guard(lock_);
    return cancelled_;
}

void TranscriptionCancellation::pause(PauseHolder holder) {
    change(holder, true);
}

void TranscriptionCancellation::resume(PauseHolder holder) {
    change(holder, false);
}

void TranscriptionCancellation::change(PauseHolder holder, bool adding) {
    HoldersObserver observer;
    PauseHolders holders;
    {
        MutexLock guard(lock_);
        // insert(...).second is false for a holder already present, and erase returns 0 for one
        // absent, so both no-op cases return before counting or notifying; pausing busyComputer
        // twice counts 1.
        const bool changed = adding ? holders_.insert(holder).second : holders_.erase(holder) > 0;
        if (!changed) return;
        if (adding) ++pauses_;
        // These copies let the observer run unlocked yet see the set exactly as this change left
        // it, even if another thread changes it before the call.
        observer = observer_;
        holders = holders_;
    }
    if (observer) observer(holder, holders);
}

bool TranscriptionCancellation::isPaused() const {
    MutexLock guard(lock_);
    return !holders_.empty();
}

TranscriptionCancellation::PauseHolders TranscriptionCancellation::pausedBy() const {
    MutexLock guard(lock_);
    return holders_;
}

std::int64_t TranscriptionCancellation::pauseCount() const {
    MutexLock guard(lock_);
    return pauses_;
}

void TranscriptionCancellation::observeHolders(HoldersObserver observer) {
    // The replaced observer is destroyed after unlocking: what it captured may lock too.
    {
        MutexLock guard(lock_);
        std::swap(observer_, observer);
    }
}

void TranscriptionCancellation::waitWhilePaused() const {
    while (isPaused() && !isCancelled()) std::this_thread::sleep_for(pollStep);
}

bool TranscriptionCancellation::wait(CountingSignal& signal,
                                     std::chrono::steady_clock::time_point deadline) const {
    using Clock = std::chrono::steady_clock;
    while (true) {
        // Each slice ends at the earlier of the deadline and now + 0.1 s, so the cancel check
        // below runs at least every 0.1 s.
        if (signal.tryAcquireUntil(std::min(deadline, Clock::now() + pollStep))) return true;
        // Cancel is checked only after a failed try, so a signal that is already there is taken
        // even on a cancelled token.
        if (isCancelled() || Clock::now() >= deadline) return false;
    }
}

}  // namespace kavri
