/*
 * The default physical memory answer reads the hardware facts, unless a subclass overrides it.
 */
#include "backend/host/CompanionHostPrimitives.hpp"

#include "platform/system/HardwareFacts.hpp"

namespace kavri {

std::uint64_t CompanionHostPrimitives::physicalMemory() {
    return HardwareFacts::physicalMemoryBytes();
}

}  // namespace kavri
