#pragma once
// A counting semaphore for signals between threads (a program ended, a reply came) whose timed
// wait sleeps in the kernel until a release or the deadline, so a release wakes the waiter at
// once. std::counting_semaphore's timed wait in the standard library this builds with
// (libstdc++ 12) sleeps in growing steps of up to 64 ms and looks again, so a release could
// wait half the time waited so far to be noticed. Any thread; not copyable.

#include <chrono>
#include <condition_variable>
#include <cstddef>

#include "platform/system/Mutex.hpp"

namespace kavri {

class CountingSignal {
  public:
    explicit CountingSignal(std::ptrdiff_t initial = 0) : count_(initial) {}
    CountingSignal(const CountingSignal&) = delete;
    CountingSignal& operator=(const CountingSignal&) = delete;

    // Adds one signal and wakes a waiter. Never throws.
    void release() noexcept;
    // Takes a signal when one is there; never waits.
    bool tryAcquire() noexcept;
    // Takes a signal, waiting for one until the deadline; false when none came by then. A
    // deadline already past still takes a signal that is there.
    bool tryAcquireUntil(std::chrono::steady_clock::time_point deadline) noexcept;
    bool tryAcquireFor(std::chrono::steady_clock::duration wait) noexcept;

  private:
    Mutex lock_;
    std::condition_variable_any arrived_;
    std::ptrdiff_t count_ GUARDED_BY(lock_);
};

}  // namespace kavri
