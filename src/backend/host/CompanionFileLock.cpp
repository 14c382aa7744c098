/*
 * The release action is taken out under the mutex and run outside it. So concurrent release calls
 * and the destructor run it once, never while holding lock_.
 */
#include "backend/host/CompanionFileLock.hpp"

#include <utility>

namespace kavri {

CompanionFileLock::CompanionFileLock(std::function<void()> onRelease)
    : onRelease_(std::move(onRelease)) {}

CompanionFileLock::~CompanionFileLock() {
    release();
}

void CompanionFileLock::release() noexcept {
    std::function<void()> action;
    {
        MutexLock guard(lock_);
        action = std::exchange(onRelease_, nullptr);
    }
    if (action) action();
}

}  // namespace kavri
