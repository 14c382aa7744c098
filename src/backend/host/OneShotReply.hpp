#pragma once
// A reply slot that keeps the first answer given to it, and lets one thread wait for that answer
// with a time limit and, optionally, a job token whose cancel ends the wait and whose pauses stop
// the clock. Used wherever a reply must arrive in time (job queue, relay calls).

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "backend/host/PausableCancellation.hpp"
#include "platform/system/CountingSignal.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

// The waiting of OneShotReply::wait, apart from the answer's type. Takes the arrival signal,
// the time limit and an optional token; answers whether a signal was taken. Without a token it
// waits until the signal or the deadline. With one it waits in steps of at most 0.1 s within
// slices of at most 0.5 s: a cancel ends the wait within a step, and a slice at whose end the
// token is paused moves the deadline later by its length. Never throws.
bool awaitReplyArrival(CountingSignal& arrived, std::chrono::duration<double> timeout,
                       const PausableCancellation* cancellation);

template <typename Value>
class OneShotReply {
  public:
    using Deliver = std::function<void(const Value&)>;

    OneShotReply() = default;
    // deliver is called with the first answer, once, on the thread that gives it.
    explicit OneShotReply(Deliver deliver) : deliver_(std::move(deliver)) {}
    OneShotReply(const OneShotReply&) = delete;
    OneShotReply& operator=(const OneShotReply&) = delete;

    // Keeps the answer and answers true when it is the first and no wait has ended yet; answers
    // false and changes nothing otherwise. Any thread, any number of times; deliver runs outside
    // the lock.
    bool finish(Value answer) {
        {
            MutexLock guard(lock_);
            if (settled_) return false;
            settled_ = true;
            value_ = answer;
        }
        if (deliver_) deliver_(answer);
        arrived_.release();
        return true;
    }

    // Waits as awaitReplyArrival describes, then settles the slot: answers the answer if one
    // arrived, none otherwise; later answers are refused and not delivered. One thread; the
    // token, when given, must outlive the call.
    std::optional<Value> wait(std::chrono::duration<double> timeout,
                              const PausableCancellation* cancellation = nullptr) {
        awaitReplyArrival(arrived_, timeout, cancellation);
        MutexLock guard(lock_);
        settled_ = true;
        return value_;
    }

  private:
    const Deliver deliver_;
    Mutex lock_;
    CountingSignal arrived_;
    std::optional<Value> value_ GUARDED_BY(lock_);
    bool settled_ GUARDED_BY(lock_) = false;
};

}  // namespace kavri
