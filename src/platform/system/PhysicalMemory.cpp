/*
 * Multiplies the page count by the page size reported by sysconf; a failed query, or a product too
 * large for 64 bits, gives 0.
 */
#include "platform/system/PhysicalMemory.hpp"

#include <unistd.h>

namespace kavri {

std::uint64_t PhysicalMemory::bytes() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(pageSize), &total)) {
        return 0;
    }
    return total;
}

}  // namespace kavri
