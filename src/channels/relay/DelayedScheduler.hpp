#pragma once
// Work to run later: a time-ordered queue on the steady clock, served by one named worker
// thread, with entries that can be cancelled until they start. Entries due at the same time run
// in the order they were scheduled; each runs on the worker thread, one at a time.
//
// For tests the scheduler runs on virtual time instead: no thread, and advance() runs what has
// come due on the caller's thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace kavri {

class DelayedScheduler {
  public:
    using Clock = std::chrono::steady_clock;
    using Work = std::function<void()>;
    // Names one scheduled entry; never reused by one scheduler.
    using Ticket = std::uint64_t;
    struct VirtualTime {};

    // A scheduler on the steady clock whose worker thread has the given name (at most 15
    // bytes are kept). Throws std::system_error when the thread cannot start.
    explicit DelayedScheduler(const std::string& threadName);
    // A scheduler on virtual time starting at zero; nothing runs until advance().
    explicit DelayedScheduler(VirtualTime);
    // Stops the worker; entries not yet started are dropped uncalled. Must not be called from
    // a work item of this scheduler.
    ~DelayedScheduler();
    DelayedScheduler(const DelayedScheduler&) = delete;
    DelayedScheduler& operator=(const DelayedScheduler&) = delete;

    // The process-wide scheduler ("later on the global queue"), made on first use.
    static DelayedScheduler& shared();

    // Runs work once delay has passed (at once for a delay of zero or less). Any thread.
    Ticket after(Clock::duration delay, Work work);
    // Removes the entry: true when it had not started (it will never run), false when it has
    // run, is running or is unknown. Any thread.
    bool cancel(Ticket ticket);
    // Entries waiting to run. Any thread.
    std::size_t pendingCount() const;

    // Virtual time only (std::logic_error otherwise): moves time forward by span and runs,
    // on this thread and in time order, every entry that comes due within it, including those
    // that entries scheduled meanwhile.
    void advance(Clock::duration span);

    // The scheduler's present time: the steady clock, or the virtual time. Any thread.
    Clock::time_point now() const;

  private:
    using Key = std::pair<Clock::time_point, Ticket>;

    // now() for a caller that holds lock_.
    Clock::time_point nowLocked() const;
    void serve();
    // Takes the earliest entry due at or before time; none when none is.
    std::optional<Work> takeDue(Clock::time_point time);

    const bool virtualTime_;
    // A plain mutex: the worker waits on it with a condition variable.
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<Key, Work> entries_;                   // guarded by lock_
    std::map<Ticket, Clock::time_point> dueTimes_;  // guarded by lock_
    Ticket nextTicket_ = 1;                         // guarded by lock_
    Clock::time_point virtualNow_{};                // guarded by lock_
    bool stopping_ = false;                         // guarded by lock_
    std::thread worker_;
};

}  // namespace kavri
