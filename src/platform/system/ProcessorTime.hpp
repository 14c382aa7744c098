#pragma once
// Processor time as Linux counts it in /proc: the whole computer's ticks from the "cpu" line of
// root/stat, and one process's times from root/<pid>/stat, in clock ticks (ticksPerSecond a
// second). root is "/proc" on a live system and a fixture folder in tests. Readers never throw
// but for lack of memory; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kavri {

struct ProcessorTime {
    // Summed over every online processor. busy = user + nice + system + irq + softirq + steal;
    // total = busy + idle + iowait (sums wrap modulo 2^64).
    struct Computer {
        std::uint64_t busy = 0;
        std::uint64_t total = 0;

        bool operator==(const Computer&) const = default;
    };

    // A process's user and system time, and those of the finished children it has waited for.
    struct Process {
        std::uint64_t user = 0;
        std::uint64_t system = 0;
        std::uint64_t childrenUser = 0;
        std::uint64_t childrenSystem = 0;

        bool operator==(const Process&) const = default;
    };

    // The computer's ticks; none when root/stat cannot be read or has no well-formed "cpu" line
    // of at least eight counts.
    static std::optional<Computer> computer(const std::filesystem::path& root);
    static std::optional<Computer> computerIn(std::string_view statText);

    // The times of the process named by name ("self" or a process number); none when its stat
    // file cannot be read or is malformed.
    static std::optional<Process> process(const std::filesystem::path& root, std::string_view name);
    // The times of one process's stat text. The program name in parentheses may hold any
    // bytes, parentheses and spaces included: the fields are counted from its last ")".
    static std::optional<Process> processIn(std::string_view statText);

    // Whether root has no folder for the process named by name any more (a process that has
    // ended and been waited for has none); false when that cannot be told.
    static bool processGone(const std::filesystem::path& root, std::string_view name) noexcept;

    // The kernel's clock ticks per second (USER_HZ); 0 when unknown.
    static long ticksPerSecond() noexcept;
    // Processors online now; 0 when unknown.
    static long onlineProcessors() noexcept;
};

}  // namespace kavri
