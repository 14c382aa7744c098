/*
 * Keeps each request's stop, withdraw and pause state in four tables under one lock. A request
 * that comes before a job runs is kept as a mark until begin, and one that comes while it runs
 * reaches the job's token. registerJob creates the entries and begin attaches a token or refuses a
 * job already stopped. suspend drops only the token, and end clears all of it. pause, resume and
 * stop share markAndAct, which changes a mark under the lock and acts on the token after releasing
 * it; withdraw asks the JobStart to withdraw while still holding this object's lock.
 */
#include "backend/jobs/OperationStops.hpp"

#include <utility>

namespace kavri {

namespace {

using PauseHolder = TranscriptionCancellation::PauseHolder;

}  // namespace

void OperationStops::registerJob(const std::string& id) {
    MutexLock guard(lock_);
    // A null token means registered but not running. Only these two entries are replaced, so stop
    // and pause marks left by an earlier registration of the same identifier stay in place.
    running_[id] = nullptr;
    starts_[id] = std::make_shared<JobStart>();
}

std::shared_ptr<JobStart> OperationStops::start(const std::string& id) const {
    MutexLock guard(lock_);
    const auto found = starts_.find(id);
    return found == starts_.end() ? nullptr : found->second;
}

bool OperationStops::begin(const std::string& id, Token cancellation) {
    MutexLock guard(lock_);
    // The stop mark is used up here, so a later registration of the same identifier begins
    // normally.
    if (stopped_.erase(id) > 0) {
        // A pause mark left here would pause a later run of the same request that nobody paused.
        running_.erase(id);
        starts_.erase(id);
        paused_.erase(id);
        return false;
    }
    // The pause mark is checked while the lock is held. A pause request either sets the mark
    // before this point or finds the token after it, so it cannot be lost. A null cancellation is
    // stored as it is and nothing is paused.
    if (paused_.contains(id) && cancellation) cancellation->pause(PauseHolder::person);
    running_[id] = std::move(cancellation);
    return true;
}

void OperationStops::suspend(const std::string& id) {
    MutexLock guard(lock_);
    const auto found = running_.find(id);
    // An unknown identifier stays unregistered and is not added.
    if (found != running_.end()) found->second = nullptr;
}

bool OperationStops::end(const std::string& id) {
    MutexLock guard(lock_);
    running_.erase(id);
    starts_.erase(id);
    paused_.erase(id);
    // Erasing the stop mark makes the answer true only once: a second end answers false.
    return stopped_.erase(id) > 0;
}

bool OperationStops::wasStopped(const std::string& id) const {
    MutexLock guard(lock_);
    return stopped_.contains(id);
}

bool OperationStops::markAndAct(const std::string& id, Marks OperationStops::*marks, bool adding,
                                void (*act)(TranscriptionCancellation& token)) {
    // The token is copied out so that it stays alive after unlocking and is acted on without the
    // lock held.
    Token token;
    {
        MutexLock guard(lock_);
        const auto found = running_.find(id);
        // No mark is written for an unregistered identifier, so a pause of an unknown job leaves
        // nothing for a later begin.
        if (found == running_.end()) return false;
        if (adding) {
            (this->*marks).insert(id);
        } else {
            (this->*marks).erase(id);
        }
        token = found->second;
    }
    // A suspended job has a null token, so only its mark changes.
    if (token) act(*token);
    return true;
}

bool OperationStops::pause(const std::string& id) {
    return markAndAct(id, &OperationStops::paused_, true,
                      [](TranscriptionCancellation& token) { token.pause(PauseHolder::person); });
}

bool OperationStops::resume(const std::string& id) {
    return markAndAct(id, &OperationStops::paused_, false,
                      [](TranscriptionCancellation& token) { token.resume(PauseHolder::person); });
}

bool OperationStops::stop(const std::string& id) {
    return markAndAct(id, &OperationStops::stopped_, true,
                      [](TranscriptionCancellation& token) { token.cancel(); });
}

bool OperationStops::withdraw(const std::string& id) {
    Token token;
    {
        MutexLock guard(lock_);
        const auto registered = running_.find(id);
        const auto start = starts_.find(id);
        // Both a registration and a non-null start are needed.
        if (registered == running_.end() || start == starts_.end() || !start->second) return false;
        // The start's lock is taken inside this lock; this call answers false once the start has
        // begun.
        if (!start->second->withdraw()) return false;
        // The stop mark makes a later begin answer false and drop the job.
        stopped_.insert(id);
        token = registered->second;
    }
    if (token) token->cancel();
    return true;
}

}  // namespace kavri
