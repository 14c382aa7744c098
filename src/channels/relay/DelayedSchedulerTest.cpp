/*
 * Tests a scheduler of delayed callbacks in its two modes: a virtual clock that moves only when
 * advance is called, and a named worker thread on the steady clock. The virtual tests check that
 * entries run in due-time order, that ties run in the order they were scheduled and that a
 * negative delay is due at once. They also check that an entry scheduled from a running callback
 * is timed from that moment and what cancel returns. The threaded tests check the worker's name
 * and that destruction drops entries that have not started.
 */
#include "channels/relay/DelayedScheduler.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavri {
namespace {

using namespace std::chrono_literals;

TEST(DelayedSchedulerTest, VirtualTimeRunsDueEntriesInTimeOrder) {
    DelayedScheduler scheduler{DelayedScheduler::VirtualTime{}};
    std::vector<std::string> ran;
    scheduler.after(2s, [&] { ran.push_back("2s"); });
    scheduler.after(1s, [&] { ran.push_back("1s-a"); });
    scheduler.after(1s, [&] { ran.push_back("1s-b"); });
    // A negative delay is due at the current moment, so this entry runs on the first advance even
    // though 999 ms reaches none of the others.
    scheduler.after(-5s, [&] { ran.push_back("now"); });
    scheduler.advance(999ms);
    EXPECT_EQ(ran, std::vector<std::string>{"now"});
    // The extra 1 ms brings virtual time to exactly 1 s, and both 1 s entries run in the order
    // they were scheduled.
    scheduler.advance(1ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "1s-a", "1s-b"}));
    scheduler.advance(10s);
    EXPECT_EQ(ran.back(), "2s");
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(DelayedSchedulerTest, EntriesScheduledWhileRunningCountFromTheirMoment) {
    DelayedScheduler scheduler{DelayedScheduler::VirtualTime{}};
    std::vector<int> attempts;
    // A resend every 2 s, three times, as a retrying caller would.
    std::function<void(int)> attempt = [&](int n) {
        attempts.push_back(n);
        // n is captured by value because the lambda runs after this call returns; its 2 s count
        // from the virtual moment attempt runs, not from when advance began.
        if (n < 3) scheduler.after(2s, [&, n] { attempt(n + 1); });
    };
    scheduler.after(1s, [&] { attempt(1); });
    scheduler.advance(4s);  // runs at 1 s and 3 s; the third is due at 5 s
    EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
    scheduler.advance(1s);
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
}

TEST(DelayedSchedulerTest, CancelledEntriesNeverRun) {
    DelayedScheduler scheduler{DelayedScheduler::VirtualTime{}};
    int ran = 0;
    const auto first = scheduler.after(1s, [&] { ++ran; });
    const auto second = scheduler.after(1s, [&] { ran += 10; });
    EXPECT_TRUE(scheduler.cancel(first));
    // Once an entry is cancelled its id no longer names a pending entry, so a second cancel
    // reports false.
    EXPECT_FALSE(scheduler.cancel(first));
    EXPECT_EQ(scheduler.pendingCount(), 1u);
    scheduler.advance(1s);
    EXPECT_EQ(ran, 10);
    EXPECT_FALSE(scheduler.cancel(second));  // it has run
    // An id the scheduler never handed out is refused in the same way.
    EXPECT_FALSE(scheduler.cancel(12345));
}

TEST(DelayedSchedulerTest, WorkerThreadRunsOnTheSteadyClock) {
    DelayedScheduler scheduler("test.later");
    // A scheduler built with a thread name has no virtual clock, so advance throws logic_error.
    EXPECT_THROW(scheduler.advance(1s), std::logic_error);
    std::promise<std::string> ranOn;
    const auto cancelled = scheduler.after(1h, [] { FAIL() << "ran"; });
    scheduler.after(10ms, [&] {
        char name[16] = {};
        // The name read here must equal the constructor's argument, which shows the callback ran
        // on the scheduler's own thread.
        pthread_getname_np(pthread_self(), name, sizeof name);
        ranOn.set_value(name);
    });
    auto future = ranOn.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), "test.later");
    // The hour-long entry is still pending, so cancel succeeds; had it run, its FAIL would have
    // marked the test.
    EXPECT_TRUE(scheduler.cancel(cancelled));
}

TEST(DelayedSchedulerTest, DestroyingDropsWhatHasNotStarted) {
    bool ran = false;
    {
        DelayedScheduler scheduler("test.drop");
        // The entry holds ran by reference, so it must be dropped unrun when the scheduler leaves
        // this scope.
        scheduler.after(1h, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kavri
