#pragma once
// The deletion of everything kept for the person as the transport program runs it: the eraser's
// pending mark first, then what could keep new data stops (the phone's listeners and jobs), the
// paired phone is forgotten, the files go (PersonDataEraser) and the installation's keys are made
// anew; the mark goes only then. While the mark stands nothing new is kept: the requests that would
// keep something (a pairing window, the backend's start) first try the deletion again, and run only
// once it is complete. A deletion left unfinished, by a failure now or by a start that found its
// mark, is also tried again in the background, after a wait that doubles from the first to the last
// retry wait, until it completes; each deletion tells how it ended. A deletion never runs at the
// same time as such a request or as the keeping of a paired phone. Any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "channels/relay/DelayedScheduler.hpp"
#include "platform/system/Mutex.hpp"
#include "programs/kavri-transport/PersonDataEraser.hpp"

namespace kavri {

// The waits before an unfinished deletion is tried again: the first, doubled up to the last.
struct DeletionRetryWaits {
    std::chrono::steady_clock::duration first = std::chrono::seconds(1);
    std::chrono::steady_clock::duration last = std::chrono::minutes(5);
};

class PersonDataDeletion {
  public:
    // What the deletion asks of the program; each must not throw.
    struct Steps {
        // Ends what could keep new data: the phone's listeners and its jobs.
        std::function<void()> stop;
        // Forgets the paired phone; true when none is left.
        std::function<bool()> forget;
        // Once the files are gone: makes the installation's keys anew; true when kept.
        std::function<bool()> renew;
        // Told after each deletion whether it is complete: the files gone, the keys made anew
        // and the mark removed.
        std::function<void(bool complete)> ended;
    };
    PersonDataDeletion(PersonDataEraser eraser, Steps steps, DeletionRetryWaits waits = {});
    // Ends the retries, waiting for one that runs. Not from a step.
    ~PersonDataDeletion();
    PersonDataDeletion(const PersonDataDeletion&) = delete;
    PersonDataDeletion& operator=(const PersonDataDeletion&) = delete;

    // Deletes everything now; true when everything is gone, the phone forgotten and the keys
    // made anew. False with nothing changed when the mark cannot be placed; false with the mark
    // standing (retried) when files stay or the keys could not be kept.
    bool run();
    // When a mark stands (a start could not finish the deletion), tries again at once in the
    // background. Once the steps can run.
    void resume();
    // Runs body (a request that would keep data) unless the deletion's mark stands after one
    // more try; true when body ran. Waits for a running deletion.
    bool unlessPending(const std::function<void()>& body);
    // Runs body (the keeping of a paired phone) unless a deletion runs or its mark stands,
    // without waiting: a running deletion waits for the pairing's connection to end. True when
    // body ran; what body throws passes through.
    bool ifNoneRuns(const std::function<void()>& body);
    // Whether a deletion's mark stands.
    bool pending() const;

  private:
    // The deletion, with gate_ held alone.
    bool runHeld();
    void retryLater() EXCLUDES(lock_);
    void retry();

    const PersonDataEraser eraser_;
    const Steps steps_;
    const DeletionRetryWaits waits_;
    // Guards no member: a deletion holds it alone, the requests that keep data share it.
    std::shared_mutex gate_;
    Mutex lock_;
    std::chrono::steady_clock::duration nextWait_ GUARDED_BY(lock_);
    std::optional<DelayedScheduler::Ticket> retry_ GUARDED_BY(lock_);
    // Last: its worker, which may run a retry, ends first.
    std::unique_ptr<DelayedScheduler> retries_;
};

}  // namespace kavri
