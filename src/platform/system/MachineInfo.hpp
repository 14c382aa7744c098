#pragma once
// The computer's names as Linux keeps them.

#include <optional>
#include <string>

namespace kavri {

struct MachineInfo {
    static constexpr const char* defaultPath = "/etc/machine-info";

    // The user-visible name (PRETTY_HOSTNAME of the machine-info file, shell quoting resolved);
    // none when the file or the key is missing or unreadable. Any thread.
    static std::optional<std::string> prettyHostName(const std::string& path = defaultPath);

    // The network host name; none when the system does not give one. Any thread.
    static std::optional<std::string> hostName();
};

}  // namespace kavri
