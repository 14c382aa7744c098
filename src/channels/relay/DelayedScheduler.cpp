/*
 * Runs work after a delay, on one worker thread or, on virtual time, on the thread that calls
 * advance(). Entries sit in entries_ ordered by due time then ticket, with dueTimes_ mapping each
 * ticket back to its key so cancel can find it; both change together under lock_. after() inserts
 * and wakes the worker, serve() sleeps until the earliest entry is due and runs it with the lock
 * released, and the destructor sets stopping_ and joins.
 */
#include "channels/relay/DelayedScheduler.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

#include "logging/KavriLog.hpp"

namespace kavri {

DelayedScheduler::DelayedScheduler(const std::string& threadName) : virtualTime_(false) {
    // Linux thread names hold at most 15 bytes plus the terminator, so longer names are cut before
    // pthread_setname_np.
    worker_ = std::thread([this, name = threadName.substr(0, 15)] {
        pthread_setname_np(pthread_self(), name.c_str());
        serve();
    });
}

// No thread is started, so worker_ is not joinable and the destructor skips the join.
DelayedScheduler::DelayedScheduler(VirtualTime) : virtualTime_(true) {}

DelayedScheduler::~DelayedScheduler() {
    {
        std::lock_guard guard(lock_);
        // Set under the lock so the worker cannot miss it between checking stopping_ and starting
        // to wait.
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

DelayedScheduler& DelayedScheduler::shared() {
    // Never destroyed: work may still be scheduled while the process ends.
    static DelayedScheduler* const scheduler = new DelayedScheduler("kavri.later");
    return *scheduler;
}

DelayedScheduler::Clock::time_point DelayedScheduler::nowLocked() const {
    return virtualTime_ ? virtualNow_ : Clock::now();
}

DelayedScheduler::Clock::time_point DelayedScheduler::now() const {
    std::lock_guard guard(lock_);
    return nowLocked();
}

DelayedScheduler::Ticket DelayedScheduler::after(Clock::duration delay, Work work) {
    Ticket ticket = 0;
    {
        std::lock_guard guard(lock_);
        ticket = nextTicket_++;
        // Negative delays clamp to now; the ticket breaks ties, so two entries due at T with
        // tickets 4 and 5 run 4 first.
        const Clock::time_point due = nowLocked() + std::max(delay, Clock::duration::zero());
        entries_.emplace(Key{due, ticket}, std::move(work));
        dueTimes_.emplace(ticket, due);
    }
    changed_.notify_all();
    return ticket;
}

bool DelayedScheduler::cancel(Ticket ticket) {
    std::lock_guard guard(lock_);
    const auto due = dueTimes_.find(ticket);
    if (due == dueTimes_.end()) return false;
    // A ticket found in dueTimes_ always has its entry in entries_, since both are only changed
    // together under the lock.
    entries_.erase(Key{due->second, ticket});
    dueTimes_.erase(due);
    return true;
}

std::size_t DelayedScheduler::pendingCount() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

std::optional<DelayedScheduler::Work> DelayedScheduler::takeDue(Clock::time_point time) {
    if (entries_.empty() || entries_.begin()->first.first > time) return std::nullopt;
    // extract moves the work out of the map without copying the function.
    auto node = entries_.extract(entries_.begin());
    dueTimes_.erase(node.key().second);
    return std::move(node.mapped());
}

void DelayedScheduler::advance(Clock::duration span) {
    if (!virtualTime_) throw std::logic_error("advance() needs a scheduler on virtual time");
    Clock::time_point target;
    {
        std::lock_guard guard(lock_);
        // The target is fixed up front; work scheduled during this call beyond it waits for a
        // later advance().
        target = virtualNow_ + span;
    }
    while (true) {
        std::optional<Work> work;
        {
            std::lock_guard guard(lock_);
            if (!entries_.empty() && entries_.begin()->first.first <= target) {
                // Time stands at the entry's due time while it runs, so that what it schedules
                // is due relative to that moment.
                virtualNow_ = std::max(virtualNow_, entries_.begin()->first.first);
                work = takeDue(virtualNow_);
            } else {
                virtualNow_ = target;
            }
        }
        // Work runs outside the lock so it may call after() or cancel() without deadlock.
        if (!work) return;
        (*work)();
    }
}

void DelayedScheduler::serve() {
    std::unique_lock guard(lock_);
    while (!stopping_) {
        if (entries_.empty()) {
            changed_.wait(guard);
            continue;
        }
        const Clock::time_point due = entries_.begin()->first.first;
        // wait_until also wakes for an earlier new entry or spuriously; the loop then reads the
        // earliest entry again.
        if (due > Clock::now()) {
            changed_.wait_until(guard, due);
            continue;
        }
        // The earliest entry is due here, so takeDue always returns work.
        auto work = takeDue(due);
        guard.unlock();
        try {
            (*work)();
        } catch (const std::exception& error) {
            // A std::exception from work is logged and the worker keeps serving later entries.
            KavriLog::error("host", "delayed work failed", error);
        }
        guard.lock();
    }
}

}  // namespace kavri
