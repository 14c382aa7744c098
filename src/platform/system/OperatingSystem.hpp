#pragma once
// Facts about the running system that problem reports and crash records carry, read from
// uname(2), /etc/os-release, /proc and the firmware tables in /sys. Any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace kavri {

struct OperatingSystem {
    // The kernel's name in lower case and the processor architecture: "linux x86_64".
    static std::string platform();
    // The distribution's name when /etc/os-release gives one, then the kernel's name and release:
    // "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64".
    static std::string versionText();
    // The file name of the running program's executable; none when /proc cannot tell.
    static std::optional<std::string> executableName();
    // The computer's model as the firmware names it, trimmed and without control characters;
    // none when the file cannot be read or holds nothing.
    static std::optional<std::string> deviceModel(
        const std::filesystem::path& source = "/sys/class/dmi/id/product_name");
};

}  // namespace kavri
