/*
 * The caller's waker and its thread share one Shared block through shared_ptr, so the thread's
 * copy keeps it alive even after a detach. wake stores the rounded deadline and the handler under
 * the lock, then notifies. run waits until the deadline passes, takes the handler out and calls it
 * outside the lock, so wake and the destructor never block on a running handler.
 */
#include "backend/jobs/WallClockWaking.hpp"

#include <pthread.h>

#include <utility>

namespace kavri {

struct ThreadWallClockWaking::Shared {
    Mutex lock;
    std::condition_variable_any changed;
    std::optional<Time> deadline GUARDED_BY(lock);
    Handler handler GUARDED_BY(lock);
    bool stopping GUARDED_BY(lock) = false;
};

ThreadWallClockWaking::ThreadWallClockWaking() : shared_(std::make_shared<Shared>()) {
    // The thread holds its own shared_ptr copy, not this.
    thread_ = std::thread([shared = shared_] {
        ::pthread_setname_np(::pthread_self(), "kavri.wake");
        run(shared);
    });
}

ThreadWallClockWaking::~ThreadWallClockWaking() {
    {
        MutexLock guard(shared_->lock);
        shared_->stopping = true;
        // Clearing the deadline and the handler means a pending arrangement never fires once
        // destruction begins.
        shared_->deadline.reset();
        shared_->handler = nullptr;
    }
    shared_->changed.notify_all();
    // A handler that drops the last owner of its waker must not wait for itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

ThreadWallClockWaking::Time ThreadWallClockWaking::deadline(Time time) noexcept {
    using std::chrono::milliseconds;
    // Rounds up, for example 11:30:00.123600 to 11:30:00.124, so the wake never fires before the
    // requested time.
    return std::chrono::ceil<milliseconds>(time);
}

void ThreadWallClockWaking::wake(std::optional<Time> time, Handler handler) {
    {
        MutexLock guard(shared_->lock);
        shared_->deadline = time ? std::optional<Time>(deadline(*time)) : std::nullopt;
        // An absent time also drops the handler, so a cancelled arrangement keeps nothing alive.
        shared_->handler = time ? std::move(handler) : nullptr;
    }
    shared_->changed.notify_all();
}

void ThreadWallClockWaking::run(const std::shared_ptr<Shared>& shared) {
    for (;;) {
        Handler due;
        {
            MutexLock guard(shared->lock);
            while (!due) {
                if (shared->stopping) return;
                if (!shared->deadline) {
                    shared->changed.wait(shared->lock);
                } else if (std::chrono::system_clock::now() < *shared->deadline) {
                    // An absolute deadline of the system clock: the wait follows clock changes.
                    shared->changed.wait_until(shared->lock, *shared->deadline);
                } else {
                    // Taking the handler out and clearing the deadline makes each arrangement fire
                    // only once.
                    due = std::exchange(shared->handler, nullptr);
                    shared->deadline.reset();
                }
            }
        }
        // Called without the lock held, so the handler may call wake or destroy the waker.
        due();
    }
}

}  // namespace kavri
