#pragma once
// The network interface that carries the default route (the computer's primary interface).

#include <optional>
#include <string>

namespace kavri {

struct DefaultRoute {
    static constexpr const char* defaultTable = "/proc/net/route";

    // The interface of the first usable default route (destination 0.0.0.0, mask 0.0.0.0, route
    // up) in the kernel's IPv4 routing table, the one of lowest metric when there are several;
    // none when there is no such route or the table cannot be read. Any thread.
    static std::optional<std::string> interfaceName(const std::string& table = defaultTable);
};

}  // namespace kavri
