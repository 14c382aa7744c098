#pragma once
// Facts about this computer's hardware as Linux reports them. Every reader answers afresh on
// each call, never fails and gives a zero or absent value for what it cannot learn. Any thread.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kavri {

struct HardwareFacts {
    // Physical memory in bytes (physical pages × page size); 0 when the system does not say.
    static std::uint64_t physicalMemoryBytes() noexcept;

    // Physical processor cores: the distinct (package, core) pairs of the online processors in
    // root/sys/devices/system/cpu/cpuN/topology, or when none is readable there the distinct
    // ("physical id", "core id") pairs of root/proc/cpuinfo; 0 when neither says. root is "/"
    // on a live system and a fixture folder in tests.
    static std::int64_t physicalCores(const std::filesystem::path& root = "/");

    // Whether the processor offers AVX2; absent on processors other than x86-64.
    static std::optional<bool> avx2() noexcept;

    // Bytes an unprivileged program may still write on the volume holding folder
    // (available blocks × fragment size, capped at the largest signed 64-bit value);
    // 0 when the volume cannot be asked.
    static std::int64_t freeDiskBytes(const std::filesystem::path& folder) noexcept;
    // The same count; absent when the volume cannot be asked.
    static std::optional<std::int64_t> availableDiskBytes(
        const std::filesystem::path& folder) noexcept;

    // The real user's home folder from the password database; the environment is not consulted,
    // so the answer does not change with how a program was started. Empty when there is none.
    static std::filesystem::path homeFolder();
};

}  // namespace kavri
