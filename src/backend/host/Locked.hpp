#pragma once
// A value guarded by its own lock, shared between threads. A read followed by a write through
// value()/set() is two locked steps; only update() changes the value atomically.

#include <utility>

#include "platform/system/Mutex.hpp"

namespace kavri {

template <typename Value>
class Locked {
  public:
    explicit Locked(Value value) : stored_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // A copy taken under the lock.
    Value value() const {
        MutexLock guard(lock_);
        return stored_;
    }

    // Replaces the value under the lock.
    void set(Value value) {
        MutexLock guard(lock_);
        stored_ = std::move(value);
    }

    // Runs body on the stored value in place while holding the lock and answers a copy of what
    // body answers; an exception of body passes on after the lock is released. body must not
    // call back into this object.
    template <typename Body>
    auto update(Body&& body) {
        MutexLock guard(lock_);
        return std::forward<Body>(body)(stored_);
    }

  private:
    mutable Mutex lock_;
    Value stored_ GUARDED_BY(lock_);
};

}  // namespace kavri
