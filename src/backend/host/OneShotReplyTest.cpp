/*
 * Tests OneShotReply on real threads and the steady clock: only the first answer is kept and
 * delivered, a wait that ends refuses later answers, odd limits are clamped, and a token's cancel
 * and pause change the wait. TestToken's flags are flipped from other threads, and its read count
 * makes a busy loop visible.
 */
#include "backend/host/OneShotReply.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kavri::oneshotreplytest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only a hung wait takes this long.
constexpr auto hangBound = 10s;

class TestToken final : public PausableCancellation {
  public:
    bool isCancelled() const override {
        ++reads;
        return cancelled.load();
    }
    bool isPaused() const override {
        ++reads;
        return paused.load();
    }

    std::atomic<bool> cancelled{false};
    std::atomic<bool> paused{false};
    // Counts calls of both queries. It is mutable and atomic because the queries are const and run
    // on the waiting thread while the test reads the count.
    mutable std::atomic<std::int64_t> reads{0};
};

TEST(OneShotReplyTest, TheFirstAnswerWinsAndIsDeliveredOnce) {
    std::vector<std::string> delivered;
    OneShotReply<std::string> reply(
        [&](const std::string& answer) { delivered.push_back(answer); });
    EXPECT_TRUE(reply.finish("a"));
    EXPECT_FALSE(reply.finish("b"));
    EXPECT_EQ(reply.wait(30s), "a");
    EXPECT_EQ(delivered, std::vector<std::string>{"a"});
}

// Exactly one of eight racing finish calls finds the slot unsettled. wait may return before every
// thread has run, so the counts are checked only after the joins.
TEST(OneShotReplyTest, AnswersRacingFromManyThreadsDeliverExactlyOne) {
    std::atomic<int> deliveries{0};
    OneShotReply<int> reply([&](const int&) { ++deliveries; });
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { accepted += reply.finish(i) ? 1 : 0; });
    }
    const auto answer = reply.wait(hangBound);
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(deliveries.load(), 1);
}

// The signal is released before the wait starts, so the first acquire succeeds at once, even with
// the token paused.
TEST(OneShotReplyTest, AnEarlyAnswerReturnsAtOnceWithOrWithoutToken) {
    TestToken token;
    token.paused = true;
    for (const PausableCancellation* cancellation : {static_cast<PausableCancellation*>(nullptr),
                                                     static_cast<PausableCancellation*>(&token)}) {
        OneShotReply<int> reply;
        reply.finish(7);
        const auto start = Clock::now();
        EXPECT_EQ(reply.wait(1h, cancellation), 7);
        EXPECT_LT(Clock::now() - start, hangBound);
    }
}

TEST(OneShotReplyTest, AnAnswerAfterTheLimitIsRefusedAndNotDelivered) {
    int deliveries = 0;
    OneShotReply<int> reply([&](const int&) { ++deliveries; });
    EXPECT_EQ(reply.wait(50ms), std::nullopt);
    EXPECT_FALSE(reply.finish(1));
    EXPECT_EQ(deliveries, 0);
}

// Limits of -1 s and NaN become zero, so the wait ends at once with none. 1e300 s is capped at 366
// days.
TEST(OneShotReplyTest, LimitsThatAreNotPositiveOrTooLargeStillWait) {
    OneShotReply<int> none;
    EXPECT_EQ(none.wait(std::chrono::duration<double>(-1)), std::nullopt);
    OneShotReply<int> notANumber;
    EXPECT_EQ(notANumber.wait(std::chrono::duration<double>(std::nan(""))), std::nullopt);
    OneShotReply<int> huge;
    huge.finish(3);
    EXPECT_EQ(huge.wait(std::chrono::duration<double>(1e300)), 3);
}

TEST(OneShotReplyTest, ACancelEndsALongWait) {
    TestToken token;
    OneShotReply<int> reply;
    auto waiting = std::async(std::launch::async, [&] { return reply.wait(1h, &token); });
    // Still pending after 150 ms, the wait ends within one 0.1 s step of the cancel, and the
    // settled slot then refuses finish.
    EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
    token.cancelled = true;
    ASSERT_EQ(waiting.wait_for(hangBound), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::nullopt);
    EXPECT_FALSE(reply.finish(1));
}

TEST(OneShotReplyTest, PausedTimeDoesNotCountAgainstTheLimit) {
    // An answer that comes after 1 s of pause still arrives within a 0.5 s limit.
    TestToken token;
    token.paused = true;
    OneShotReply<int> reply;
    std::thread answering([&] {
        std::this_thread::sleep_for(1s);
        reply.finish(42);
        token.paused = false;
    });
    // The answer comes about 1 s in, twice the limit. Each paused 0.5 s slice moved the deadline
    // on by its own length.
    EXPECT_EQ(reply.wait(500ms, &token), 42);
    answering.join();
}

TEST(OneShotReplyTest, APausedWaitPastItsLimitPollsInStepsAndEndsWithThePause) {
    TestToken token;
    token.paused = true;
    OneShotReply<int> reply;
    // A zero limit puts the deadline at the start, and the pause stretches each slice to 0.1 s.
    // Once unpaused, the deadline has passed and the wait ends with none.
    auto waiting = std::async(std::launch::async, [&] { return reply.wait(0s, &token); });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    // Steps of 0.1 s read the token a few times each; turning slices of no length would read
    // it without end.
    EXPECT_LT(token.reads.load(), 100);
    token.paused = false;
    ASSERT_EQ(waiting.wait_for(hangBound), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::nullopt);
}

}  // namespace
}  // namespace kavri::oneshotreplytest
