/*
 * Tests ParentWatch's pid parsing and both outcomes of a watch: a starter that is not the parent
 * is reported at once, and a living parent is never reported before its watch is destroyed.
 */
#include "platform/system/ParentWatch.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace kavri {
namespace {

TEST(ParentWatchTest, StarterPidText) {
    const struct {
        std::string text;
        std::optional<pid_t> pid;
    } cases[] = {
        {"4242", 4242},        {"2", 2},
        {"1", std::nullopt},   {"0", std::nullopt},
        {"", std::nullopt},    {"-5", std::nullopt},
        {"+5", std::nullopt},  {"12x", std::nullopt},
        {" 12", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& example : cases) {
        EXPECT_EQ(ParentWatch::pidFromText(example.text), example.pid) << example.text;
    }
}

TEST(ParentWatchTest, StarterThatIsNotTheParentHasEnded) {
    std::promise<void> ended;
    // This process's own pid is never its parent's.
    const auto watch = ParentWatch::start(::getpid(), [&] { ended.set_value(); });
    // waitForEnd compares getppid() with the starter right after opening the pidfd, so onEnded
    // runs without waiting; the 30 seconds only limit how long a failure hangs.
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(ParentWatchTest, LivingParentIsWatchedUntilTheWatchEnds) {
    bool called = false;
    auto watch = ParentWatch::start(::getppid(), [&] { called = true; });
    // The destructor closes the wake pipe's write end. The watch thread's poll then sees end of
    // file and returns false, so the join does not wait for the parent.
    watch.reset();  // returns promptly: the watch thread wakes and ends
    // This is read after the join, so the watch thread can no longer be writing it.
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kavri
