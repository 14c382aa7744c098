#pragma once
// The desktop programs' names and who may talk to whom: each service program with the programs
// it serves, that is, the programs that may connect to it. The app ("kavri") and the launcher
// serve no program. Any thread.

#include <string>
#include <string_view>
#include <vector>

namespace kavri {

struct DesktopServiceName {
    // The desktop app's native host.
    static constexpr std::string_view app = "kavri";
    static constexpr std::string_view transport = "kavri-transport";
    static constexpr std::string_view recordings = "kavri-recordings";
    static constexpr std::string_view inference = "kavri-inference";
    static constexpr std::string_view cloud = "kavri-cloud";
    static constexpr std::string_view launcher = "kavri-launcher";
};

namespace DesktopServicePeers {

// The programs that program serves, in graph order; empty for a name that is not a service
// program (the app and the launcher included).
std::vector<std::string> served(std::string_view program);
// Every service program whose served list holds program, in graph order; empty when none.
std::vector<std::string> reached(std::string_view program);

}  // namespace DesktopServicePeers

}  // namespace kavri
