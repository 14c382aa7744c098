/*
 * Checks both readings of the peer graph for every named program plus an unknown name: who may
 * connect to it, and which services it may connect to, each in graph order. The app only reaches
 * services, the cloud program only serves, and the launcher and the unknown name get empty lists
 * both ways.
 */
#include "channels/relay/DesktopServicePeers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavri::desktopservicepeerstest {
namespace {

using Names = std::vector<std::string>;

TEST(DesktopServicePeersTest, GraphReadBothWays) {
    const struct {
        std::string program;
        Names served;
        Names reached;
    } cases[] = {
        {"kavri", {}, {"kavri-transport", "kavri-recordings"}},
        {"kavri-transport", {"kavri"}, {"kavri-recordings", "kavri-inference", "kavri-cloud"}},
        {"kavri-recordings", {"kavri", "kavri-transport"}, {"kavri-cloud"}},
        {"kavri-inference", {"kavri-transport"}, {"kavri-cloud"}},
        {"kavri-cloud", {"kavri-transport", "kavri-recordings", "kavri-inference"}, {}},
        {"kavri-launcher", {}, {}},
        {"kavri-unknown", {}, {}},
    };
    for (const auto& example : cases) {
        EXPECT_EQ(DesktopServicePeers::served(example.program), example.served) << example.program;
        EXPECT_EQ(DesktopServicePeers::reached(example.program), example.reached)
            << example.program;
    }
}

}  // namespace
}  // namespace kavri::desktopservicepeerstest
