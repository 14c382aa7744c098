#include "backend/host/CompanionHost.hpp"

#include <mutex>
#include <utility>

#include "backend/host/POSIXHostPrimitives.hpp"

namespace kavri {

namespace {

struct Current {
    std::mutex lock;
    std::shared_ptr<CompanionHostPrimitives> primitives;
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
    std::lock_guard guard(state.lock);
    if (!state.primitives) state.primitives = defaultPrimitives();
    return state.primitives;
}

void CompanionHost::setPrimitives(std::shared_ptr<CompanionHostPrimitives> primitives) {
    auto& state = current();
    std::lock_guard guard(state.lock);
    state.primitives = std::move(primitives);
}

}  // namespace kavri
