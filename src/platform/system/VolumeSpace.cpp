/*
 * Reports the bytes still writable on a path's volume from statvfs, capped to fit a signed 64-bit
 * count.
 */
#include "platform/system/VolumeSpace.hpp"

#include <sys/statvfs.h>

#include <limits>

namespace kavri {

std::optional<std::int64_t> VolumeSpace::availableBytes(const std::filesystem::path& path) noexcept {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t bytes = 0;
    // When the product of available blocks and fragment size overflows 64 bits or exceeds
    // INT64_MAX, the answer is INT64_MAX.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.f_bavail), static_cast<std::uint64_t>(info.f_frsize),
                               &bytes) ||
        bytes > largest) {
        return static_cast<std::int64_t>(largest);
    }
    return static_cast<std::int64_t>(bytes);
}

}  // namespace kavri
