#pragma once
// The computer's names as Linux keeps them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavri {

struct MachineInfo {
    static constexpr const char* defaultPath = "/etc/machine-info";

    // The user-visible name (PRETTY_HOSTNAME of the machine-info file, shell quoting resolved);
    // none when the file or the key is missing or unreadable. Any thread.
    static std::optional<std::string> prettyHostName(const std::string& path = defaultPath);

    // The network host name; none when the system does not give one. Any thread.
    static std::optional<std::string> hostName();

    // The machine identifier: the text of the first of the sources that holds one (by default
    // /etc/machine-id, else /var/lib/dbus/machine-id), without its final line break; none when
    // no source can be read or holds more than a line break. Never throws. Any thread.
    static std::optional<std::string> machineIdentifier(
        const std::vector<std::filesystem::path>& sources = {"/etc/machine-id",
                                                             "/var/lib/dbus/machine-id"});
};

}  // namespace kavri
