/*
 * Tests for InstanceLock: one holder at a time, whether it is this process or another one, a
 * holder's pid written over whatever an earlier holder left, and holder() naming a process only
 * when the file holds a whole, line-ended, positive pid that fits pid_t.
 */
#include "platform/system/InstanceLock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/testing/LockHoldingChild.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::instancelocktest {
namespace {

TEST(InstanceLockTest, OneHolderAtATimeNamesItsProcess) {
    const testing::ScratchFolder scratch;
    const auto path = scratch / "program.instance.lock";
    // A holder that ended left its process id behind: the next holder writes over it.
    { std::ofstream(path) << "99999999999\n"; }

    auto first = InstanceLock::take(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(InstanceLock::holder(path), ::getpid());
    // A second take from this same process is refused as well, because flock(2) locks taken
    // through separate opens of one file conflict with each other.
    EXPECT_FALSE(InstanceLock::take(path).has_value());

    // Resetting the optional destroys the InstanceLock and its descriptor, which frees the lock
    // for the take below.
    first.reset();
    EXPECT_TRUE(InstanceLock::take(path).has_value());
}

TEST(InstanceLockTest, AnotherProcesssLockIsRefused) {
    const testing::ScratchFolder scratch;
    const auto path = scratch / "program.instance.lock";
    testing::LockHoldingChild other(path, true);
    EXPECT_FALSE(InstanceLock::take(path).has_value());
    // Once the child lets go, the same path can be locked again.
    other.release();
    EXPECT_TRUE(InstanceLock::take(path).has_value());
}

TEST(InstanceLockTest, OnlyAWholeProcessIdNamesTheHolder) {
    const testing::ScratchFolder scratch;
    const auto path = scratch / "program.instance.lock";
    EXPECT_EQ(InstanceLock::holder(path), std::nullopt);  // no file
    // "4242" without its line break is refused, so a holder that is still writing is not named;
    // 99999999999 does not fit a 32-bit pid_t.
    const struct {
        const char* text;
        std::optional<pid_t> holder;
    } cases[] = {
        {"4242\n", 4242},
        {"", std::nullopt},
        {"4242", std::nullopt},
        {"0\n", std::nullopt},
        {"-3\n", std::nullopt},
        {"42x\n", std::nullopt},
        {"99999999999\n", std::nullopt},
    };
    for (const auto& c : cases) {
        { std::ofstream(path, std::ios::trunc) << c.text; }
        EXPECT_EQ(InstanceLock::holder(path), c.holder) << c.text;
    }
}

}  // namespace
}  // namespace kavri::instancelocktest
