#include "programs/kavri-transport/PersonDataDeletion.hpp"

#include <algorithm>
#include <mutex>

#include "logging/KavriLog.hpp"

namespace kavri {

PersonDataDeletion::PersonDataDeletion(PersonDataEraser eraser, Steps steps,
                                       DeletionRetryWaits waits)
    : eraser_(std::move(eraser)),
      steps_(std::move(steps)),
      waits_(waits),
      nextWait_(waits.first),
      retries_(std::make_unique<DelayedScheduler>("kavri.deletion")) {}

PersonDataDeletion::~PersonDataDeletion() {
    retries_.reset();
}

bool PersonDataDeletion::pending() const {
    return eraser_.pending();
}

bool PersonDataDeletion::run() {
    const std::unique_lock alone(gate_);
    return runHeld();
}

bool PersonDataDeletion::runHeld() {
    // Marked first: the next start finishes whatever an end of the program leaves undone.
    if (!eraser_.begin()) return false;
    steps_.stop();
    bool forgotten = steps_.forget();
    const bool erased = eraser_.eraseAll();
    // The deletion may have removed the phone's record that forgetting could not.
    if (!forgotten) forgotten = steps_.forget();
    // Keys made while files stay would go with the next try; the mark goes only once the new
    // keys are kept, so that no phone pairs with keys that a start would make anew.
    const bool complete = erased && steps_.renew() && eraser_.complete();
    steps_.ended(complete);
    if (!complete) {
        KavriLog::warning("host",
                          "the deletion of the person's data is unfinished; it is tried "
                          "again, and nothing new is kept until it is done");
        retryLater();
        return false;
    }
    MutexLock hold(lock_);
    if (retry_) retries_->cancel(*retry_);
    retry_.reset();
    nextWait_ = waits_.first;
    return forgotten;
}

void PersonDataDeletion::resume() {
    if (!pending()) return;
    MutexLock hold(lock_);
    if (retry_) retries_->cancel(*retry_);
    retry_ = retries_->after(std::chrono::steady_clock::duration::zero(), [this] { retry(); });
}

void PersonDataDeletion::retryLater() {
    MutexLock hold(lock_);
    if (retry_) retries_->cancel(*retry_);
    retry_ = retries_->after(nextWait_, [this] { retry(); });
    nextWait_ = std::min(nextWait_ * 2, waits_.last);
}

void PersonDataDeletion::retry() {
    {
        MutexLock hold(lock_);
        retry_.reset();
    }
    const std::unique_lock alone(gate_);
    if (!eraser_.pending()) return;  // a request completed it meanwhile
    runHeld();
}

bool PersonDataDeletion::unlessPending(const std::function<void()>& body) {
    {
        const std::shared_lock shared(gate_);
        if (!eraser_.pending()) {
            body();
            return true;
        }
    }
    const std::unique_lock alone(gate_);
    if (eraser_.pending()) {
        KavriLog::info("host", "the unfinished deletion of the person's data is tried again");
        runHeld();
    }
    if (eraser_.pending()) return false;
    body();
    return true;
}

bool PersonDataDeletion::ifNoneRuns(const std::function<void()>& body) {
    const std::shared_lock shared(gate_, std::try_to_lock);
    if (!shared.owns_lock() || eraser_.pending()) return false;
    body();
    return true;
}

}  // namespace kavri
