/*
 * Holds the process-wide host primitives in one mutex-guarded slot, filled lazily with the shared
 * POSIX instance. Callers get their own shared_ptr, so a later replacement does not disturb a call
 * that already holds one.
 */
#include "backend/host/CompanionHost.hpp"

#include <utility>

#include "backend/host/POSIXHostPrimitives.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

namespace {

struct Current {
    Mutex lock;
    std::shared_ptr<CompanionHostPrimitives> primitives GUARDED_BY(lock);
};

Current& current() {
    static Current instance;
    return instance;
}

}  // namespace

std::shared_ptr<CompanionHostPrimitives> CompanionHost::defaultPrimitives() {
    static const std::shared_ptr<CompanionHostPrimitives> instance =
        std::make_shared<POSIXHostPrimitives>();
    return instance;
}

std::shared_ptr<CompanionHostPrimitives> CompanionHost::primitives() {
    auto& state = current();
    MutexLock guard(state.lock);
    // An empty slot, at start or after setPrimitives(nullptr), is refilled with the default here.
    if (!state.primitives) state.primitives = defaultPrimitives();
    return state.primitives;
}

void CompanionHost::setPrimitives(std::shared_ptr<CompanionHostPrimitives> primitives) {
    auto& state = current();
    MutexLock guard(state.lock);
    state.primitives = std::move(primitives);
}

}  // namespace kavri
