#pragma once
// The one stop-and-pause token of a job's engine run. Owners stop the run for good (cancel) or
// hold it still for a while (pause) under their own name; the engine, the process runner and the
// cloud client read it and wait on it. Shared by std::shared_ptr between the job's threads; every
// member may be called from any thread.
//
// Its one mutex is a leaf lock: nothing else is locked while it is held, and the observer, waits
// and sleeps run after it is released, so an observer may itself pause, resume or read the token.

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>

#include "backend/host/PausableCancellation.hpp"
#include "platform/system/CountingSignal.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class TranscriptionCancellation final : public PausableCancellation {
  public:
    // Who holds a job paused: the person through the phone, the computer's busy check, or the
    // cloud client while another program's OpenRouter request holds the shared line.
    enum class PauseHolder { person, busyComputer, openRouterLine };
    using PauseHolders = std::set<PauseHolder>;
    // Told of every real change of the holders: the holder that changed and the whole set after
    // the change (a pause when the holder is in it, a resume when not).
    using HoldersObserver = std::function<void(PauseHolder changed, const PauseHolders& holders)>;

    // Neither cancelled nor paused, a pause count of 0, no observer.
    TranscriptionCancellation() = default;
    TranscriptionCancellation(const TranscriptionCancellation&) = delete;
    TranscriptionCancellation& operator=(const TranscriptionCancellation&) = delete;

    // Stops the job for good; the holders stay as they are. Calls no observer.
    void cancel();
    bool isCancelled() const override;

    // Adds the holder; when it did not hold the job already, counts the pause and calls the
    // observer on this thread after unlocking. A second pause by one holder does nothing.
    void pause(PauseHolder holder = PauseHolder::person);
    // Removes the holder; when it held the job, calls the observer on this thread after
    // unlocking. Resuming a holder that holds nothing does nothing.
    void resume(PauseHolder holder = PauseHolder::person);
    // Whether any holder holds the job.
    bool isPaused() const override;
    PauseHolders pausedBy() const;
    // How many times a holder was added that did not hold the job already; only grows.
    std::int64_t pauseCount() const;
    // Puts the observer in place of any earlier one.
    void observeHolders(HoldersObserver observer);

    // Blocks while the job is paused and not cancelled, looking again every 0.1 s. Never
    // throws; the caller asks isCancelled afterwards.
    void waitWhilePaused() const;
    // Waits for a signal until the deadline, in slices of at most 0.1 s.
    // Answers true when a signal was taken (and consumed); false when the token was cancelled
    // after a slice or the deadline passed. A deadline already past still tries once. Pauses do
    // not stop this wait.
    bool wait(CountingSignal& signal, std::chrono::steady_clock::time_point deadline) const;

  private:
    void change(PauseHolder holder, bool adding);

    mutable Mutex lock_;
    bool cancelled_ GUARDED_BY(lock_) = false;
    PauseHolders holders_ GUARDED_BY(lock_);
    std::int64_t pauses_ GUARDED_BY(lock_) = 0;
    HoldersObserver observer_ GUARDED_BY(lock_);
};

}  // namespace kavri
