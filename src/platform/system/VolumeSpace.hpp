#pragma once
// Free space of the volume that holds a path.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kavri {

struct VolumeSpace {
    // Bytes an unprivileged program may still write on the volume of path (statvfs: available
    // blocks times fragment size, capped at the largest signed 64-bit count); none when the
    // volume cannot be read. Any thread.
    static std::optional<std::int64_t> availableBytes(const std::filesystem::path& path) noexcept;
};

}  // namespace kavri
