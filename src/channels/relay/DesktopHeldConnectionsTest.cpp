/*
 * Checks that DesktopHeldConnections holds objects by identity, once each, and that dropping twice
 * is harmless.
 */
#include "channels/relay/DesktopHeldConnections.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace kavri {
namespace {

// one and two hold equal values but are distinct objects, so both are kept.
TEST(DesktopHeldConnectionsTest, HoldsEachObjectOnceUntilDropped) {
    DesktopHeldConnections<int> held;
    auto one = std::make_shared<int>(1);
    auto two = std::make_shared<int>(1);
    held.hold(one);
    held.hold(one);
    held.hold(two);
    EXPECT_EQ(held.all().size(), 2u);
    held.drop(one);
    held.drop(one);
    ASSERT_EQ(held.all().size(), 1u);
    EXPECT_EQ(held.all()[0], two);
}

}  // namespace
}  // namespace kavri
