/*
 * Runs the turn line on one worker thread. The worker waits on a condition variable for a head
 * that is not yet running, marks it running, takes its step and queued turn callbacks, and runs
 * them without the lock. Callers add, query and remove entries under the same lock; removal
 * collects callbacks into a Removed that runs after the lock is released. A running entry is never
 * erased by removal: its shared abort flag is set, and the worker pops it when the step returns.
 */
#include "CloudTurnLine.hpp"

#include <utility>

namespace kavri {

CloudTurnLine::CloudTurnLine() : thread_([this] { run(); }) {}

CloudTurnLine::~CloudTurnLine() {
    {
        // stopping_ is set under the lock so the worker cannot miss it between its check and its
        // wait. Requests still queued are destroyed with the deque, and none of them is answered.
        MutexLock guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::deque<CloudTurnLine::Request>::iterator CloudTurnLine::find(Caller caller,
                                                                 const std::string& requestID) {
    for (auto it = line_.begin(); it != line_.end(); ++it) {
        // Aborted entries are skipped, so a cancelled request that is still running does not block
        // a new request with the same identifier.
        if (it->caller == caller && it->id == requestID && !it->aborted->load()) return it;
    }
    return line_.end();
}

bool CloudTurnLine::enqueue(Caller caller, const std::string& requestID, Step step,
                            Dropped dropped) {
    {
        MutexLock guard(lock_);
        if (find(caller, requestID) != line_.end()) return false;
        line_.push_back(Request{caller, requestID, std::move(step), std::move(dropped), {}});
    }
    changed_.notify_all();
    return true;
}

bool CloudTurnLine::waits(Caller caller, const std::string& requestID) {
    MutexLock guard(lock_);
    const auto it = find(caller, requestID);
    // The head is in flight or about to start, so it does not count as waiting.
    return it != line_.end() && it != line_.begin();
}

void CloudTurnLine::turn(Caller caller, const std::string& requestID, Turn reply) {
    {
        MutexLock guard(lock_);
        const auto it = find(caller, requestID);
        if (it != line_.end() && it != line_.begin()) {
            // Stored with the request and run by the worker just before its step, once the request
            // reaches the head.
            it->turns.push_back(std::move(reply));
            return;
        }
    }
    reply();
}

CloudTurnLine::Removed CloudTurnLine::remove(const std::function<bool(const Request&)>& matches,
                                             bool keepDropped) {
    Removed removed;
    for (auto it = line_.begin(); it != line_.end();) {
        // An entry that is already aborted was handled by an earlier removal, so a second cancel
        // collects nothing from it.
        if (it->aborted->load() || !matches(*it)) {
            ++it;
            continue;
        }
        for (auto& turn : it->turns) removed.turns.push_back(std::move(turn));
        it->turns.clear();
        if (it->running) {
            // Its step sees the flag and ends; the line moves on when it returns.
            it->aborted->store(true);
            ++it;
            continue;
        }
        // leave passes false, so its dropped callbacks are discarded together with the erased
        // request.
        if (keepDropped && it->dropped) removed.dropped.push_back(std::move(it->dropped));
        it = line_.erase(it);
    }
    return removed;
}

void CloudTurnLine::answer(Removed removed) {
    // Dropped callbacks answer before the turn callbacks, and all of them run outside the lock.
    for (auto& dropped : removed.dropped) dropped();
    for (auto& turn : removed.turns) turn();
}

void CloudTurnLine::cancel(Caller caller, const std::string& requestID) {
    Removed removed;
    {
        MutexLock guard(lock_);
        removed = remove(
            [&](const Request& request) {
                return request.caller == caller && request.id == requestID;
            },
            true);
    }
    changed_.notify_all();
    answer(std::move(removed));
}

void CloudTurnLine::leave(Caller caller) {
    Removed removed;
    {
        MutexLock guard(lock_);
        removed = remove([&](const Request& request) { return request.caller == caller; }, false);
    }
    // removed goes out of scope here, so neither its turn callbacks nor its dropped callbacks run.
    changed_.notify_all();
    // The caller is gone: its turn callbacks would answer nobody.
}

void CloudTurnLine::run() {
    while (true) {
        Step step;
        std::shared_ptr<std::atomic<bool>> aborted;
        std::vector<Turn> turns;
        {
            MutexLock guard(lock_);
            while (!stopping_ && (line_.empty() || line_.front().running)) changed_.wait(lock_);
            if (stopping_) return;
            auto& head = line_.front();
            head.running = true;
            step = std::move(head.step);
            aborted = head.aborted;
            // These turns were queued while the request waited. They run before the step, so each
            // caller hears of its turn before the request is sent.
            turns = std::move(head.turns);
            head.turns.clear();
        }
        for (auto& turn : turns) turn();
        // The step runs without the lock, so cancel and leave can set the flag it watches while it
        // runs.
        step(*aborted);
        {
            MutexLock guard(lock_);
            // Removal never erases a running entry, so the front is still the request just run.
            line_.pop_front();
        }
    }
}

}  // namespace kavri
