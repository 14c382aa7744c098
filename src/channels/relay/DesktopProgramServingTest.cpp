/*
 * Tests drive serve with a fake Process whose exit and park throw Exited, so the never-returning
 * loop unwinds back to the fixture as a status. A fake parent watch keeps the onEnded callback.
 * Park calls that callback when parentEnds is set, which acts as the starter ending while the main
 * thread is handed over. Counters and the captured log show what serve did.
 */
#include "channels/relay/DesktopProgramServing.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "logging/testing/CapturedLog.hpp"

namespace kavri {
namespace {

struct Exited {
    int status;
};

// A process whose exit unwinds the loop and whose main loop ends the parent at once when the
// test says so.
class DesktopProgramServingTest : public ::testing::Test {
  protected:
    int serve(const DesktopProgramServing::Listen& listen) {
        const DesktopProgramServing::Process process{
            [](int status) { throw Exited{status}; },
            [this] {
                // Calling onParentEnded here runs serve's own watch callback, which stops and then
                // throws Exited{0} through its exit, so the -1 below is reached only when the
                // parent lives on.
                ++parked;
                if (parentEnds) onParentEnded();
                throw Exited{-1};  // the main loop would run forever
            }};
        try {
            DesktopProgramServing::serve(
                "kavri-cloud", "endpoint kavri-cloud.sock", listen,
                [this](std::function<void()> onEnded) {
                    ++watches;
                    onParentEnded = std::move(onEnded);
                    // Any non-null shared_ptr serves as the token; serve only holds it.
                    return std::make_shared<int>(0);
                },
                process);
        } catch (const Exited& exited) {
            return exited.status;
        }
        // -2 would mark a serve that came back without exiting or parking.
        return -2;
    }

    testing::CapturedLog log;
    std::function<void()> onParentEnded;
    bool parentEnds = false;
    int parked = 0;
    int watches = 0;
    int stops = 0;
};

TEST_F(DesktopProgramServingTest, ListenFailureExitsOneAfterOneErrorLine) {
    const int status =
        serve([]() -> DesktopProgramServing::Stop { throw std::runtime_error("address in use"); });
    EXPECT_EQ(status, 1);
    ASSERT_EQ(log.lines().size(), 1u);
    // The failure text follows the prefix, so only the prefix is counted.
    EXPECT_EQ(log.count("host: kavri-cloud cannot serve its endpoint kavri-cloud.sock: "), 1u);
    EXPECT_EQ(watches, 0);
    EXPECT_EQ(parked, 0);
}

TEST_F(DesktopProgramServingTest, ServesUntilTheStarterEndsThenStopsOnceAndExitsZero) {
    parentEnds = true;
    const int status = serve([this] { return [this] { ++stops; }; });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"host: kavri-cloud serves its endpoint kavri-cloud.sock",
                                        "host: kavri-cloud ends: the app that started it ended"}));
}

TEST_F(DesktopProgramServingTest, WhileTheStarterLivesTheMainThreadIsHandedOver) {
    const int status = serve([this] { return [this] { ++stops; }; });
    EXPECT_EQ(status, -1);  // parked, never exited
    EXPECT_EQ(watches, 1);
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(log.count("host: kavri-cloud serves its endpoint kavri-cloud.sock"), 1u);
}

}  // namespace
}  // namespace kavri
