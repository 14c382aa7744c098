/*
 * Every method holds lock_ while it reads or changes count_, and release wakes a waiter sleeping
 * on arrived_.
 */
#include "platform/system/CountingSignal.hpp"

namespace kavri {

void CountingSignal::release() noexcept {
    const MutexLock guard(lock_);
    ++count_;
    // Under the lock: the waiter may destroy the signal as soon as it has taken it.
    arrived_.notify_one();
}

bool CountingSignal::tryAcquire() noexcept {
    const MutexLock guard(lock_);
    if (count_ == 0) return false;
    --count_;
    return true;
}

bool CountingSignal::tryAcquireUntil(std::chrono::steady_clock::time_point deadline) noexcept {
    const MutexLock guard(lock_);
    while (count_ == 0) {
        // A spurious wake loops again; a timeout still takes a signal released just before it.
        if (arrived_.wait_until(lock_, deadline) == std::cv_status::timeout && count_ == 0) {
            return false;
        }
    }
    --count_;
    return true;
}

bool CountingSignal::tryAcquireFor(std::chrono::steady_clock::duration wait) noexcept {
    const auto now = std::chrono::steady_clock::now();
    // Clamps to time_point::max when now + wait would overflow, such as for duration::max().
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    return tryAcquireUntil(wait >= room ? std::chrono::steady_clock::time_point::max()
                                        : now + wait);
}

}  // namespace kavri
