/*
 * A one-way state kept under one lock: whichever of begin and withdraw runs first decides the
 * state, and the other then returns false.
 */
#include "backend/jobs/JobStart.hpp"

namespace kavri {

bool JobStart::begin() {
    MutexLock guard(lock_);
    if (state_ == State::withdrawn) return false;
    state_ = State::begun;
    return true;
}

bool JobStart::withdraw() {
    MutexLock guard(lock_);
    if (state_ == State::begun) return false;
    state_ = State::withdrawn;
    return true;
}

bool JobStart::isWithdrawn() const {
    MutexLock guard(lock_);
    return state_ == State::withdrawn;
}

}  // namespace kavri
