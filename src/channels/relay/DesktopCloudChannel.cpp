/*
 * Maps each cloud channel to the program names allowed to call it, and answers whether one peer
 * may call one channel.
 */
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopServicePeers.hpp"

namespace kavri {

const std::map<std::string, std::set<std::string>, std::less<>>& DesktopCloudChannel::peers() {
    // The transparent comparator lets find take a string_view without building a string.
    static const std::map<std::string, std::set<std::string>, std::less<>> callers = {
        {std::string(control), {std::string(DesktopServiceName::transport)}},
        {std::string(service),
         {std::string(DesktopServiceName::recordings), std::string(DesktopServiceName::inference)}},
    };
    return callers;
}

bool DesktopCloudChannel::admits(std::string_view peer, std::string_view channel) {
    const auto found = peers().find(channel);
    // A channel missing from the map admits no peer; the peer is copied because the sets use the
    // default comparator.
    return found != peers().end() && found->second.contains(std::string(peer));
}

}  // namespace kavri
