/*
 * Turns probe readings of other programs' load into decisions for jobs. A thread from keepWatching
 * calls observe every interval; waitUntilIdle polls until wouldStartNow, and watch loops over
 * watchRunning to pause a running job's token for a busy computer and resume it later. Every path
 * feeds update under lock_, which keeps a window of readings and switches between busy and free at
 * most once per minimumHold. While the job line is held, sampling is skipped and starts are
 * refused for a window afterwards.
 */
#include "backend/jobs/ComputerIdleGate.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "backend/jobs/ComputerJobsHeld.hpp"
#include "backend/jobs/JobThreads.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

namespace {

using PauseHolder = TranscriptionCancellation::PauseHolder;

constexpr double watchingInterval = 2;

void sleepFor(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// "processor 60 %, graphics 3 %", and ", hot" when a kept load is hot.
std::string loadText(const std::vector<ComputerLoad>& loads) {
    const auto mean = ComputerBusyRule::averages(loads);
    std::string text = "processor " + std::to_string(std::lround(mean.processor * 100)) +
                       " %, graphics " + std::to_string(std::lround(mean.graphics * 100)) + " %";
    if (std::ranges::any_of(loads, &ComputerLoad::hot)) text += ", hot";
    return text;
}

bool holdsForBusyComputer(const TranscriptionCancellation& token) {
    return token.pausedBy().contains(PauseHolder::busyComputer);
}

}  // namespace

// Wakes the sampling thread when the gate ends, so that it does not outlive it by an interval.
struct ComputerIdleGate::SamplingStop {
    std::mutex lock;
    std::condition_variable ended;
    bool gateGone = false;
};

// An empty now or sleep falls back to Clock::now and a real thread sleep, so tests can supply
// both.
ComputerIdleGate::ComputerIdleGate(std::shared_ptr<ComputerBusyProbe> probe, ComputerBusyRule rule,
                                   double interval, Now now, Sleep sleep)
    : probe_(std::move(probe)),
      rule_(rule),
      interval_(interval),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      sleep_(sleep ? std::move(sleep) : Sleep(sleepFor)) {}

// Sets gateGone under the stop's own mutex and notifies, so a sampling thread blocked in
// wait_until leaves at once instead of at its next tick.
ComputerIdleGate::~ComputerIdleGate() {
    std::shared_ptr<SamplingStop> watcher;
    {
        MutexLock guard(lock_);
        watcher = watcher_;
    }
    if (!watcher) return;
    {
        std::lock_guard guard(watcher->lock);
        watcher->gateGone = true;
    }
    watcher->ended.notify_all();
}

std::shared_ptr<ComputerIdleGate> ComputerIdleGate::watching(
    std::shared_ptr<ComputerBusyProbe> probe) {
    // weak_from_this in keepWatching is empty unless a shared_ptr owns the gate, so the gate is
    // made this way before watching starts.
    auto gate = std::make_shared<ComputerIdleGate>(std::move(probe), ComputerBusyRule::decided(),
                                                   watchingInterval);
    gate->keepWatching();
    return gate;
}

void ComputerIdleGate::keepWatching() {
    MutexLock guard(lock_);
    if (watcher_) return;
    auto stop = std::make_shared<SamplingStop>();
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval_));
    startJobThread("kavri-idle-gate", [gate = weak_from_this(), stop, period] {
        auto next = Clock::now();
        while (true) {
            // Only a weak pointer is held, and it is locked for one observe at a time, so the
            // thread never keeps the gate alive between ticks.
            if (auto alive = gate.lock()) {
                alive->observe();
            } else {
                return;
            }
            // A slow observe moves the next tick to now instead of leaving overdue ticks behind:
            // with a 2 s period and a 5 s observe, there is one immediate tick, not a burst to
            // catch up.
            next = std::max(next + period, Clock::now());
            std::unique_lock wait(stop->lock);
            // The predicate is true only once the gate is gone; a timeout returns false and loops
            // to the next observe.
            if (stop->ended.wait_until(wait, next, [&] { return stop->gateGone; })) return;
        }
    });
    watcher_ = std::move(stop);
}

void ComputerIdleGate::observe() {
    observe(false);
}

void ComputerIdleGate::quietWhileHeld(const std::filesystem::path& jobLine) {
    MutexLock guard(lock_);
    jobLine_ = jobLine;
}

bool ComputerIdleGate::isHeld(const std::filesystem::path& file) {
    // A running job holds the line exclusively, so even a shared try is refused.
    return ComputerJobsHeld::lockRefused(file, false);
}

double ComputerIdleGate::secondsBetween(Time earlier, Time later) {
    return std::chrono::duration<double>(later - earlier).count();
}

void ComputerIdleGate::observe(bool running) {
    const Time now = now_();
    // A running job's watcher passes true: that job holds the line itself, so the held-line check
    // would skip every reading.
    if (!running) {
        std::optional<std::filesystem::path> line;
        {
            MutexLock guard(lock_);
            line = jobLine_;
        }
        // No reading while another job runs: its own work would count as other programs' load.
        if (line && isHeld(*line)) {
            MutexLock guard(lock_);
            // A held line still starts the watching time and stamps lineHeldAt_, which
            // lineHeldLately counts for a window afterwards.
            if (!watchingSince_) watchingSince_ = now;
            lineHeldAt_ = now;
            return;
        }
    }
    std::optional<ComputerLoad> sample;
    {
        // The sampling thread, a waiting job and a running job's watcher may observe at once.
        MutexLock guard(sampling_);
        sample = probe_->sample();
    }
    std::optional<Change> change;
    {
        MutexLock guard(lock_);
        // The probe runs under sampling_ alone, so a slow sample does not block readers of the
        // state behind lock_.
        change = update(now, sample);
    }
    if (!change) return;
    KavriLog::info("busy", (change->toBusy ? "the computer turns busy with other work: "
                                           : "the computer is no longer busy with other work: ") +
                               loadText(change->loads));
}

std::optional<ComputerIdleGate::Change> ComputerIdleGate::update(
    Time now, const std::optional<ComputerLoad>& sample) {
    if (!watchingSince_) watchingSince_ = now;
    if (sample) {
        // A gap longer than the window restarts firstReading_, so isIdle needs a fresh full
        // window: with a 10 s window and a 15 s silence, idle cannot hold until 10 s after the
        // next reading.
        if (!lastReading_ || secondsBetween(*lastReading_, now) > rule_.window) firstReading_ = now;
        lastReading_ = now;
        readings_.push_back({now, *sample});
    }
    // Old readings age out even when this observe brought no sample.
    std::erase_if(readings_, [&](const Reading& reading) {
        return secondsBetween(reading.at, now) > rule_.window;
    });
    std::vector<ComputerLoad> kept;
    kept.reserve(readings_.size());
    for (const auto& reading : readings_) kept.push_back(reading.load);

    const bool busy = busySince_.has_value();
    // Within minimumHold of the last change nothing flips; a busy state still refreshes lastBusy_,
    // which delays isIdle.
    if (changedAt_ && secondsBetween(*changedAt_, now) < rule_.minimumHold) {
        if (busy) lastBusy_ = now;
        return std::nullopt;
    }
    if (!busy) {
        if (!rule_.isBusy(kept)) return std::nullopt;
        changedAt_ = lastBusy_ = busySince_ = now;
        return Change{true, std::move(kept)};
    }
    // isFree is stricter than not isBusy, so a mean between the threshold and the margin keeps the
    // computer busy and refreshes lastBusy_.
    if (rule_.isFree(kept)) {
        changedAt_ = now;
        busySince_.reset();
        return Change{false, std::move(kept)};
    }
    lastBusy_ = now;
    return std::nullopt;
}

bool ComputerIdleGate::isIdle(Time now, double seconds) const {
    if (!watchingSince_) return false;
    const Time watchingStart = firstReading_.value_or(*watchingSince_);
    if (secondsBetween(watchingStart, now) < rule_.window) return false;
    // Example: window 10, idleBeforeStart 10, first reading at t=0, last busy at t=30: idle from
    // t=40 on.
    return !lastBusy_ || secondsBetween(*lastBusy_, now) >= seconds;
}

bool ComputerIdleGate::lineHeldLately(Time now) {
    std::optional<std::filesystem::path> line;
    std::optional<Time> heldAt;
    {
        MutexLock guard(lock_);
        line = jobLine_;
        heldAt = lineHeldAt_;
    }
    if (line && isHeld(*line)) {
        MutexLock guard(lock_);
        lineHeldAt_ = now;
        return true;
    }
    // A line no longer held still counts for window seconds after it was last seen held.
    return heldAt && secondsBetween(*heldAt, now) < rule_.window;
}

bool ComputerIdleGate::wouldStartNow() {
    const Time now = now_();
    if (lineHeldLately(now)) return false;
    MutexLock guard(lock_);
    return isIdle(now, rule_.idleBeforeStart);
}

bool ComputerIdleGate::waitUntilIdle(const TranscriptionCancellation* cancellation,
                                     const Busy& busy) {
    bool toldBusy = false;
    const auto answer = [&](bool result) {
        // A busy(true) report is paired with busy(false) on either way out.
        if (toldBusy && busy) busy(false);
        return result;
    };
    while (true) {
        observe(false);
        if (wouldStartNow()) return answer(true);
        if (cancellation && cancellation->isCancelled()) return answer(false);
        if (!toldBusy) {
            {
                MutexLock guard(lock_);
                // Set once any busy decision has been seen, not only a current one; lastBusy_ is
                // never cleared.
                toldBusy = lastBusy_.has_value();
            }
            if (toldBusy && busy) busy(true);
        }
        sleep_(interval_);
    }
}

void ComputerIdleGate::watchRunning(TranscriptionCancellation& token) {
    observe(true);
    const Time now = now_();
    if (holdsForBusyComputer(token)) {
        bool idle = false;
        {
            MutexLock guard(lock_);
            idle = isIdle(now, rule_.idleBeforeResume);
        }
        if (idle) token.resume(PauseHolder::busyComputer);
    } else if (!token.isCancelled()) {
        bool busyLongEnough = false;
        {
            MutexLock guard(lock_);
            busyLongEnough =
                busySince_ && secondsBetween(*busySince_, now) >= rule_.busyBeforePause;
        }
        if (busyLongEnough) token.pause(PauseHolder::busyComputer);
    }
}

void ComputerIdleGate::watch(TranscriptionCancellation& token,
                             const TranscriptionCancellation& stop, const Busy& busy) {
    // A stop already given clears any busyComputer pause and skips the loop.
    if (stop.isCancelled()) {
        token.resume(PauseHolder::busyComputer);
        return;
    }
    bool told = false;
    while (!token.isCancelled()) {
        watchRunning(token);
        const bool held = holdsForBusyComputer(token);
        if (held != told) {
            told = held;
            if (busy) busy(held);
        }
        sleep_(interval_);
        // Checked after the sleep, so a stop ends the loop within one interval.
        if (stop.isCancelled()) break;
    }
    // On any exit the hold is dropped and a reported busy state is withdrawn.
    token.resume(PauseHolder::busyComputer);
    if (told && busy) busy(false);
}

}  // namespace kavri
