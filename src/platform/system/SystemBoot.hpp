#pragma once
// What names the computer's current boot, and the clock that runs on through suspend.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kavri {

// Where the kernel tells the boot's identity and time.
struct SystemBootSources {
    std::filesystem::path bootID = "/proc/sys/kernel/random/boot_id";
    std::filesystem::path stat = "/proc/stat";
};

struct SystemBoot {
    // Names the current boot: "bootsession:" and the kernel's boot UUID exactly as read (without
    // its line break) when that reads as a UUID (8-4-4-4-12 hexadecimal digits of either case);
    // otherwise, after calling whenNoBootSession (when given), "boottime:" and the boot time's
    // seconds ("btime" of the stat file, above 0) followed by ".0"; none when neither reads. Two
    // readings within one boot give equal texts. Never throws but what whenNoBootSession throws.
    // Any thread.
    static std::optional<std::string> systemBootIdentity(
        const std::function<void()>& whenNoBootSession = {}, const SystemBootSources& sources = {});

    // Nanoseconds of the boot's continuous clock (CLOCK_BOOTTIME): it runs on while the computer
    // sleeps and never goes back within one boot. Any thread.
    static std::uint64_t continuousNanoseconds() noexcept;
};

}  // namespace kavri
