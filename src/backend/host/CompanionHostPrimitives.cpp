#include "backend/host/CompanionHostPrimitives.hpp"

#include "platform/system/PhysicalMemory.hpp"

namespace kavri {

std::uint64_t CompanionHostPrimitives::physicalMemory() { return PhysicalMemory::bytes(); }

}  // namespace kavri
