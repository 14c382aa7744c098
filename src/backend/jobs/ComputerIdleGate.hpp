#pragma once
// Lets phone jobs start only while other programs leave the computer idle, and pauses a running
// job while they keep it busy. The gate keeps the readings of the last rule.window seconds and
// decides with a hysteresis (separate thresholds for turning busy and free, and a least time
// between changes) whether the computer is busy. It also knows the computer-wide job line: while
// another job holds that lock file, waits take no readings, and until rule.window seconds after
// it was last seen held no waiting job may start.
//
// Owned by std::shared_ptr (the sampling thread holds it weakly). Every member may be called from
// any thread; the gate's state is read and changed under its one lock, while the probe, the lock
// file tests, the log line, the token's pauses, the busy callbacks and the sleeps run outside it.
// The probe is asked for one sample at a time.
// Nothing in the gate throws except where stated.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "backend/jobs/ComputerBusyProbe.hpp"
#include "backend/jobs/ComputerBusyRule.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class ComputerIdleGate : public std::enable_shared_from_this<ComputerIdleGate> {
  public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    using Now = std::function<Time()>;
    using Sleep = std::function<void(double seconds)>;
    // Told true when a wait or pause for a busy computer begins and false when it ends.
    using Busy = std::function<void(bool busy)>;

    // A gate with the given parts; an empty now or sleep means the monotonic clock and a sleep
    // of the calling thread. Starts no sampling thread. probe must not be null.
    ComputerIdleGate(std::shared_ptr<ComputerBusyProbe> probe, ComputerBusyRule rule,
                     double interval, Now now = {}, Sleep sleep = {});
    ~ComputerIdleGate();
    ComputerIdleGate(const ComputerIdleGate&) = delete;
    ComputerIdleGate& operator=(const ComputerIdleGate&) = delete;

    // A gate with the decided rule, an interval of 2 seconds and the default clock and sleep,
    // sampling from now on. Throws std::system_error when its thread cannot start.
    static std::shared_ptr<ComputerIdleGate> watching(std::shared_ptr<ComputerBusyProbe> probe);

    // Starts the sampling thread unless it runs: an observation at once and then every interval
    // seconds, for as long as the gate exists. Needs the gate to be owned by a std::shared_ptr
    // (otherwise the thread ends at once). Throws std::system_error when it cannot start.
    void keepWatching();
    // One observation as the sampling thread makes it.
    void observe();
    // Names the job-line lock file that the gate tests.
    void quietWhileHeld(const std::filesystem::path& jobLine);
    // Whether a waiting job would start now: the job line was not held lately and the computer
    // has been idle for rule.idleBeforeStart.
    bool wouldStartNow();
    // Blocks the calling thread until a job may start (true) or the token, when given, is
    // cancelled (false). Tells busy(true) once when it sees the computer busy, and busy(false)
    // before answering after that. The token must outlive the call.
    bool waitUntilIdle(const TranscriptionCancellation* cancellation, const Busy& busy);
    // One watching step of a running job: pauses the token for busyComputer once the computer
    // has been busy for rule.busyBeforePause, resumes it once idle for rule.idleBeforeResume.
    void watchRunning(TranscriptionCancellation& token);
    // Watches a running job's token, a step every interval seconds, until the token or the stop
    // mark is cancelled; tells busy of each change of the busyComputer pause, and leaves the
    // token without that pause (telling busy(false) when it had told true).
    void watch(TranscriptionCancellation& token, const TranscriptionCancellation& stop,
               const Busy& busy);

    // Whether some program holds the lock file exclusively: a shared try is refused. A file that
    // cannot be opened is not held.
    static bool isHeld(const std::filesystem::path& file);

  private:
    struct Reading {
        Time at;
        ComputerLoad load;
    };
    struct Change {
        bool toBusy = false;
        std::vector<ComputerLoad> loads;
    };
    struct SamplingStop;

    void observe(bool running);
    std::optional<Change> update(Time now, const std::optional<ComputerLoad>& sample)
        REQUIRES(lock_);
    bool isIdle(Time now, double seconds) const REQUIRES(lock_);
    bool lineHeldLately(Time now);
    static double secondsBetween(Time earlier, Time later);

    const std::shared_ptr<ComputerBusyProbe> probe_;
    const ComputerBusyRule rule_;
    const double interval_;
    const Now now_;
    const Sleep sleep_;

    // Held around each call of the probe, which takes one sample at a time.
    Mutex sampling_;
    mutable Mutex lock_;
    std::vector<Reading> readings_ GUARDED_BY(lock_);
    std::optional<Time> watchingSince_ GUARDED_BY(lock_);
    std::optional<Time> firstReading_ GUARDED_BY(lock_);
    std::optional<Time> lastReading_ GUARDED_BY(lock_);
    std::optional<Time> lastBusy_ GUARDED_BY(lock_);
    std::optional<Time> busySince_ GUARDED_BY(lock_);
    std::optional<Time> changedAt_ GUARDED_BY(lock_);
    std::optional<std::filesystem::path> jobLine_ GUARDED_BY(lock_);
    std::optional<Time> lineHeldAt_ GUARDED_BY(lock_);
    std::shared_ptr<SamplingStop> watcher_ GUARDED_BY(lock_);
};

}  // namespace kavri
