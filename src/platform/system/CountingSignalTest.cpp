/*
 * Checks that signals are counted and each taken once, and that a release from another thread ends
 * an unbounded or year-long wait well within the hang bound.
 */
#include "platform/system/CountingSignal.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kavri {
namespace {

using namespace std::chrono_literals;

// How long a test waits for the waiting thread before failing instead of hanging.
constexpr auto countingSignalHangBound = 10s;

TEST(CountingSignalTest, SignalsAreCountedAndTakenOnce) {
    CountingSignal signal(1);
    signal.release();
    EXPECT_TRUE(signal.tryAcquire());
    // The release added a second signal to the initial one, so a zero wait still takes it.
    EXPECT_TRUE(signal.tryAcquireFor(0s));
    EXPECT_FALSE(signal.tryAcquire());
    // A deadline already past answers at once, with a signal that is there.
    EXPECT_FALSE(signal.tryAcquireUntil(std::chrono::steady_clock::now() - 1s));
    signal.release();
    EXPECT_TRUE(signal.tryAcquireUntil(std::chrono::steady_clock::now() - 1s));
    EXPECT_FALSE(signal.tryAcquireFor(1ms));
}

TEST(CountingSignalTest, AReleaseOnAnotherThreadEndsAWaitLongBeforeItsDeadline) {
    CountingSignal signal;
    for (int round = 0; round < 3; ++round) {
        auto waiting = std::async(std::launch::async, [&] {
            return signal.tryAcquireUntil(std::chrono::steady_clock::time_point::max());
        });
        signal.release();
        ASSERT_EQ(waiting.wait_for(countingSignalHangBound), std::future_status::ready);
        EXPECT_TRUE(waiting.get());
    }
    // A year's wait goes through tryAcquireFor's sum of now and the wait; the release must still
    // end it.
    auto forever = std::async(std::launch::async, [&] { return signal.tryAcquireFor(24h * 365); });
    signal.release();
    ASSERT_EQ(forever.wait_for(countingSignalHangBound), std::future_status::ready);
    EXPECT_TRUE(forever.get());
    // Each release was taken once, so none is left.
    EXPECT_FALSE(signal.tryAcquire());
}

}  // namespace
}  // namespace kavri
