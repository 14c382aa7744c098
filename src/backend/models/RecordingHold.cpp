/*
 * Defers work while a recording is active and interrupts jobs that accept cancellation when a
 * recording begins. The state sits behind a shared_ptr, and the closures handed to jobs hold only
 * a weak_ptr, so a completion arriving after the hold is destroyed does nothing. An interruptible
 * job is offered: it is queued while active, and otherwise started with a fresh token kept in
 * running until its completion is called. set(true) cancels every running token and set(false)
 * runs all queued work. A completion called with again offers the job anew, so a cancelled job can
 * wait for the recording's end.
 */
#include "backend/models/RecordingHold.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/system/Mutex.hpp"

namespace kavri {

struct RecordingHold::State {
    Mutex lock;
    bool active GUARDED_BY(lock) = false;
    std::vector<Work> waiting GUARDED_BY(lock);
    // Keyed by the token's address; the entry keeps the token alive while its job runs.
    std::unordered_map<const TranscriptionCancellation*, std::shared_ptr<TranscriptionCancellation>>
        running GUARDED_BY(lock);
};

// extract removes the token, so only the first call of a completion finds it; later calls return
// early and never offer the job twice.
void RecordingHold::complete(const std::weak_ptr<State>& weakState, const SharedJob& job,
                             const std::shared_ptr<TranscriptionCancellation>& token, bool again) {
    const auto state = weakState.lock();
    if (!state) return;
    decltype(state->running)::node_type removed;
    {
        MutexLock guard(state->lock);
        removed = state->running.extract(token.get());
    }
    if (removed.empty()) return;  // completed before
    if (again) offer(state, job);
}

// offer releases the lock before calling start, so active is checked again here.
void RecordingHold::start(const std::weak_ptr<State>& weakState, SharedJob job) {
    const auto state = weakState.lock();
    if (!state) return;
    auto token = std::make_shared<TranscriptionCancellation>();
    bool recording = false;
    {
        MutexLock guard(state->lock);
        recording = state->active;
        // The token is registered under the same lock as that check, so a later set(true) is sure
        // to find and cancel it.
        if (!recording) state->running.emplace(token.get(), token);
    }
    if (recording) {
        // A recording began after the job was offered: wait for its end instead.
        offer(state, std::move(job));
        return;
    }
    // The completion captures the job so it can be offered again.
    RecordingHold::Completion completion = [weakState, job, token](bool again) {
        complete(weakState, job, token, again);
    };
    (*job)(std::move(token), std::move(completion));
}

void RecordingHold::offer(const std::shared_ptr<State>& state, SharedJob job) {
    std::weak_ptr<State> weakState = state;
    {
        MutexLock guard(state->lock);
        if (state->active) {
            // The queued closure goes through start, which checks active once more when it runs.
            state->waiting.emplace_back(
                [weakState, job = std::move(job)] { start(weakState, job); });
            return;
        }
    }
    // start takes the lock itself, so it is called only after the guard has gone.
    start(weakState, std::move(job));
}

RecordingHold::RecordingHold() : state_(std::make_shared<State>()) {}

RecordingHold::~RecordingHold() = default;

bool RecordingHold::isActive() const {
    MutexLock guard(state_->lock);
    return state_->active;
}

void RecordingHold::set(bool active) {
    std::vector<std::shared_ptr<TranscriptionCancellation>> toCancel;
    std::vector<Work> toRun;
    {
        MutexLock guard(state_->lock);
        state_->active = active;
        if (active) {
            for (const auto& [address, token] : state_->running) toCancel.push_back(token);
        } else {
            // The swap empties waiting, so work queued while these run goes into a fresh list.
            toRun.swap(state_->waiting);
        }
    }
    // Cancelling and running happen after unlocking, so callbacks that re-enter the hold find the
    // lock free.
    for (const auto& token : toCancel) token->cancel();
    for (const auto& work : toRun) work();
}

void RecordingHold::whenIdle(Work work) {
    // An empty function is ignored rather than queued.
    if (!work) return;
    {
        MutexLock guard(state_->lock);
        if (state_->active) {
            state_->waiting.push_back(std::move(work));
            return;
        }
    }
    work();
}

void RecordingHold::whenIdle(InterruptibleJob job) {
    if (!job) return;
    offer(state_, std::make_shared<const InterruptibleJob>(std::move(job)));
}

}  // namespace kavri
