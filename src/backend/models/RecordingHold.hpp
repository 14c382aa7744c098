#pragma once
// The switch the recording side flips while the person records on the computer, so that phone
// jobs do not compete with the recording. While a recording is active, work handed to the hold
// waits; when one begins, the interruptible jobs running now are cancelled through their tokens;
// when it ends, the waiting work runs in order of arrival, and a cancelled job that asks to run
// again starts afresh with a new token. One hold per program.
//
// Every member may be called from any thread. The hold's lock covers only its own fields:
// tokens are cancelled, work and jobs run, and dropped work is destroyed after it is released,
// so work and jobs may call back into the hold. Work and jobs must not throw; an empty function
// is ignored.

#include <functional>
#include <memory>

#include "backend/models/TranscriptionCancellation.hpp"

namespace kavri {

class RecordingHold {
  public:
    using Work = std::function<void()>;
    // Called once when an interruptible job ends: true asks to run the job again (it stopped
    // because a recording start cancelled its token), false ends it for good. Any thread; a
    // second call does nothing.
    using Completion = std::function<void(bool again)>;
    // An interruptible job: receives a new token for each start and its completion.
    using InterruptibleJob =
        std::function<void(std::shared_ptr<TranscriptionCancellation>, Completion)>;

    // No recording active, nothing waiting or running.
    RecordingHold();
    ~RecordingHold();
    RecordingHold(const RecordingHold&) = delete;
    RecordingHold& operator=(const RecordingHold&) = delete;

    bool isActive() const;

    // true when a recording begins: the running jobs' tokens are cancelled on this thread (again
    // at every later start, for jobs that have not completed). false when it ends: the waiting
    // work runs here, in order of arrival, before the call returns.
    void set(bool active);

    // Runs the work now on this thread when no recording is active; otherwise queues it until
    // the recording ends.
    void whenIdle(Work work);

    // Starts the job now on this thread with a new token when no recording is active; otherwise
    // queues it until the recording ends. A job that starts at the moment a recording begins is
    // either queued or has its token cancelled. A completion called after the hold is gone does
    // nothing.
    void whenIdle(InterruptibleJob job);

  private:
    struct State;
    using SharedJob = std::shared_ptr<const InterruptibleJob>;

    // Starts the job now or queues it, as whenIdle does.
    static void offer(const std::shared_ptr<State>& state, SharedJob job);
    // Queued work and completions refer to the hold weakly: the hold's own list keeps queued
    // work, and a job may outlive the hold.
    static void start(const std::weak_ptr<State>& weakState, SharedJob job);
    static void complete(const std::weak_ptr<State>& weakState, const SharedJob& job,
                         const std::shared_ptr<TranscriptionCancellation>& token, bool again);

    std::shared_ptr<State> state_;
};

}  // namespace kavri
