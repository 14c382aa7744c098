#pragma once
// Arranging for a handler to run once at a wall-clock time, and the waker that does it with a
// thread of its own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/system/Mutex.hpp"

namespace kavri {

class WallClockWaking {
  public:
    using Time = std::chrono::system_clock::time_point;
    using Handler = std::function<void()>;

    virtual ~WallClockWaking() = default;
    // Arranges for handler to run once at time, replacing the arrangement before; an absent time
    // only cancels it. Returns at once and never waits for a handler that is running. Any
    // thread, handlers included.
    virtual void wake(std::optional<Time> time, Handler handler) = 0;
};

// Runs handlers on one thread of its own, which waits for an absolute deadline of the calendar
// clock (CLOCK_REALTIME), so a change of the clock moves the wake with it. A deadline already past
// fires at once. A replaced arrangement is only marked stale: a handler already running finishes
// undisturbed. Handlers must not throw.
class ThreadWallClockWaking final : public WallClockWaking {
  public:
    // Starts the waking thread. Throws std::system_error when it cannot start.
    ThreadWallClockWaking();
    // Cancels the arrangement; waits for a running handler unless called from one.
    ~ThreadWallClockWaking() override;
    ThreadWallClockWaking(const ThreadWallClockWaking&) = delete;
    ThreadWallClockWaking& operator=(const ThreadWallClockWaking&) = delete;

    void wake(std::optional<Time> time, Handler handler) override;

    // The deadline a time arms: whole milliseconds since 1970, rounded up. Any thread.
    static Time deadline(Time time) noexcept;

  private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace kavri
