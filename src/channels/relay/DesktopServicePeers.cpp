/*
 * Holds the fixed table of service programs and the programs allowed to connect to each, and reads
 * it both ways. served returns one service's row; reached collects every service whose row names
 * the program. Both keep table order, and a name found nowhere gives an empty list.
 */
#include "channels/relay/DesktopServicePeers.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace kavri {

namespace {

struct ServiceAndPeers {
    std::string_view service;
    std::initializer_list<std::string_view> peers;
};

using Name = DesktopServiceName;

// The peer graph, in its order.
const std::array<ServiceAndPeers, 4> graph = {{
    {Name::transport, {Name::app}},
    {Name::recordings, {Name::app, Name::transport}},
    {Name::inference, {Name::transport}},
    {Name::cloud, {Name::transport, Name::recordings, Name::inference}},
}};

}  // namespace

std::vector<std::string> DesktopServicePeers::served(std::string_view program) {
    for (const auto& entry : graph) {
        if (entry.service == program) return {entry.peers.begin(), entry.peers.end()};
    }
    return {};
}

std::vector<std::string> DesktopServicePeers::reached(std::string_view program) {
    std::vector<std::string> services;
    for (const auto& entry : graph) {
        // A program may appear in several rows; each match adds that row's service, so
        // "kavri-transport" reaches recordings, inference and cloud.
        if (std::ranges::find(entry.peers, program) != entry.peers.end()) {
            services.emplace_back(entry.service);
        }
    }
    return services;
}

}  // namespace kavri
