#pragma once
// The machine's physical memory.

#include <cstdint>

namespace kavri {

struct PhysicalMemory {
    // Bytes of physical memory as the operating system reports it; 0 when it cannot tell.
    // Any thread.
    static std::uint64_t bytes() noexcept;
};

}  // namespace kavri
