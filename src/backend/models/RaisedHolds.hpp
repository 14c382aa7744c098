#pragma once
// A one-slot keeper of a release action on behalf of an owner: it keeps the action alive, and
// with it whatever the action holds, until the same owner releases it, another action takes
// its place, or the keeper ends. It never calls the action; dropping it lets go of what it held.
//
// Every member may be called from any thread. A dropped action is destroyed after the lock is
// released, since its destructors (a captured file lock's release) may lock too.

#include <functional>

#include "platform/system/Mutex.hpp"

namespace kavri {

class RaisedHolds {
  public:
    using Action = std::function<void()>;

    // Empty.
    RaisedHolds() = default;
    RaisedHolds(const RaisedHolds&) = delete;
    RaisedHolds& operator=(const RaisedHolds&) = delete;

    // The action takes the slot and owner is recorded (nullptr: no owner); an action already in
    // the slot is dropped without being called. owner is an identity only, never dereferenced.
    void keep(Action action, const void* owner = nullptr);
    // Drops the kept action without calling it when the recorded owner is present and equal to
    // owner; changes nothing otherwise.
    void release(const void* owner);
    bool isHolding() const;

  private:
    mutable Mutex lock_;
    Action held_ GUARDED_BY(lock_);
    const void* owner_ GUARDED_BY(lock_) = nullptr;
};

}  // namespace kavri
