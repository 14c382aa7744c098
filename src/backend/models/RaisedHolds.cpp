#include "backend/models/RaisedHolds.hpp"

#include <utility>

namespace kavri {

void RaisedHolds::keep(Action action, const void* owner) {
    {
        MutexLock guard(lock_);
        std::swap(held_, action);
        owner_ = owner;
    }
    // action now holds the replaced one, destroyed here after unlocking.
}

void RaisedHolds::release(const void* owner) {
    Action dropped;
    {
        MutexLock guard(lock_);
        if (owner_ == nullptr || owner_ != owner) return;
        std::swap(held_, dropped);
        owner_ = nullptr;
    }
}

bool RaisedHolds::isHolding() const {
    MutexLock guard(lock_);
    return static_cast<bool>(held_);
}

}  // namespace kavri
