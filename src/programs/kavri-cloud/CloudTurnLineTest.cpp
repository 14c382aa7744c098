/*
 * Drives CloudTurnLine directly with steps that block until the test releases them, so every
 * enqueue, waits, turn, cancel and leave can be checked against one recorded order of events.
 * Steps hands out the step, dropped and turn callbacks; each writes a line to a mutex-guarded list
 * and raises a counting signal that the test waits on, bounded by the patience. Callers are told
 * apart by the addresses of two chars, and a request identifier is only unique within its caller.
 */
#include "CloudTurnLine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/system/CountingSignal.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri::cloudturnlinetest {
namespace {

using namespace std::chrono_literals;

// A bound that only a hang exceeds.
constexpr auto patience = 10s;

// Steps that the test lets finish one by one, and what happened in which order.
class Steps {
  public:
    // A step that records its start, then waits until released (or aborted) and records its end.
    CloudTurnLine::Step step(const std::string& name) {
        // The step polls its release in 5 ms slices, so an abort raised by cancel or leave is
        // noticed within one slice. An aborted step still raises ended_, so awaitEnd counts
        // aborted and finished steps alike.
        return [this, name](const std::atomic<bool>& aborted) {
            note("start " + name);
            started_.release();
            while (!release_.tryAcquireFor(5ms)) {
                if (aborted.load()) {
                    note("aborted " + name);
                    ended_.release();
                    return;
                }
            }
            note("end " + name);
            ended_.release();
        };
    }
    // Noted when the line drops a waiting request on cancel; the third test shows that leave
    // produces no such note.
    CloudTurnLine::Dropped dropped(const std::string& name) {
        return [this, name] { note("dropped " + name); };
    }
    // Raises turns_ as well as noting, so awaitTurn can count turn callbacks that fire after turn
    // has returned.
    CloudTurnLine::Turn turn(const std::string& name) {
        return [this, name] {
            note("turn " + name);
            turns_.release();
        };
    }
    void note(const std::string& event) {
        MutexLock guard(lock_);
        events_.push_back(event);
    }
    std::vector<std::string> events() {
        MutexLock guard(lock_);
        return events_;
    }
    bool awaitStart() { return started_.tryAcquireFor(patience); }
    bool awaitTurn() { return turns_.tryAcquireFor(patience); }
    // release_ counts, so a release given before the next step starts is kept and taken by that
    // step.
    void finishOne() { release_.release(); }
    bool awaitEnd() { return ended_.tryAcquireFor(patience); }

  private:
    Mutex lock_;
    std::vector<std::string> events_ GUARDED_BY(lock_);
    CountingSignal started_;
    CountingSignal release_;
    CountingSignal ended_;
    CountingSignal turns_;
};

// The test passes only the addresses of these chars as callers, so all they need is to be two
// distinct objects.
const char callerA = 'a';
const char callerB = 'b';

TEST(CloudTurnLineTest, RequestsOfAllCallersRunOneAtATimeInTheOrderTheyCame) {
    Steps steps;
    CloudTurnLine line;
    // a1 starts at once because the line is empty; awaitStart makes sure it is running before the
    // others queue.
    ASSERT_TRUE(line.enqueue(&callerA, "1", steps.step("a1"), steps.dropped("a1")));
    ASSERT_TRUE(steps.awaitStart());
    ASSERT_TRUE(line.enqueue(&callerB, "1", steps.step("b1"), steps.dropped("b1")));
    ASSERT_TRUE(line.enqueue(&callerA, "2", steps.step("a2"), steps.dropped("a2")));
    // The same identifier of the same caller is refused while it is in the line.
    EXPECT_FALSE(line.enqueue(&callerA, "2", steps.step("x"), steps.dropped("x")));

    // The running head does not wait, and an identifier the line never saw also reports false.
    EXPECT_FALSE(line.waits(&callerA, "1"));
    EXPECT_TRUE(line.waits(&callerB, "1"));
    EXPECT_TRUE(line.waits(&callerA, "2"));
    EXPECT_FALSE(line.waits(&callerB, "2")) << "unknown";
    line.turn(&callerB, "1", steps.turn("b1"));
    line.turn(&callerA, "2", steps.turn("a2"));
    // A turn for the head or for an unknown request fires at once. The turns for b1 and a2 are
    // held until each reaches the head, which is why only two turn events show so far.
    line.turn(&callerA, "1", steps.turn("a1 at the head"));
    line.turn(&callerB, "9", steps.turn("unknown"));
    EXPECT_EQ(steps.events(),
              (std::vector<std::string>{"start a1", "turn a1 at the head", "turn unknown"}));

    // Each pass releases one step and waits for its end: a1, then b1, then a2. A release may come
    // before the next step has started; the counting signal keeps it.
    for (int i = 0; i < 3; ++i) {
        steps.finishOne();
        ASSERT_TRUE(steps.awaitEnd());
    }
    // Four turn callbacks in all: the two that fired at once and those of b1 and a2.
    ASSERT_TRUE(steps.awaitTurn());
    ASSERT_TRUE(steps.awaitTurn());
    ASSERT_TRUE(steps.awaitTurn());
    ASSERT_TRUE(steps.awaitTurn());
    // Each held turn fires just before its step starts, and the steps run strictly one after
    // another, across both callers, in the order they were enqueued.
    EXPECT_EQ(steps.events(),
              (std::vector<std::string>{"start a1", "turn a1 at the head", "turn unknown", "end a1",
                                        "turn b1", "start b1", "end b1", "turn a2", "start a2",
                                        "end a2"}));
    // a2 has finished, so it no longer waits.
    EXPECT_FALSE(line.waits(&callerA, "2"));
}

TEST(CloudTurnLineTest, CancelDropsAWaitingRequestAndAbortsTheRunningOne) {
    Steps steps;
    CloudTurnLine line;
    line.enqueue(&callerA, "1", steps.step("a1"), steps.dropped("a1"));
    ASSERT_TRUE(steps.awaitStart());
    line.enqueue(&callerB, "1", steps.step("b1"), steps.dropped("b1"));
    line.enqueue(&callerB, "2", steps.step("b2"), steps.dropped("b2"));
    // b1's turn is held while b1 waits.
    line.turn(&callerB, "1", steps.turn("b1"));

    // Another caller's identifier names nothing of A's.
    line.cancel(&callerB, "9");
    // A has no request "2", so this changes nothing.
    line.cancel(&callerA, "2");
    // Cancelling a waiting request calls its dropped callback and then its held turn, as the event
    // order shows.
    line.cancel(&callerB, "1");
    EXPECT_FALSE(line.waits(&callerB, "1"));
    // Cancelling the running head raises its abort flag; the step notes the abort and ends, and b2
    // starts next.
    line.cancel(&callerA, "1");
    // The start awaited here is b2's; a1's start was already taken above.
    ASSERT_TRUE(steps.awaitStart());
    ASSERT_TRUE(steps.awaitEnd());
    // b2 is now the head and runs.
    line.cancel(&callerB, "2");
    // This end is b2's abort. No step was ever released, so every step in this test ends by abort.
    ASSERT_TRUE(steps.awaitEnd());
    // The one turn is b1's, fired when it was dropped.
    ASSERT_TRUE(steps.awaitTurn());
    EXPECT_EQ(steps.events(), (std::vector<std::string>{"start a1", "dropped b1", "turn b1",
                                                        "aborted a1", "start b2", "aborted b2"}));
}

TEST(CloudTurnLineTest, ACallerThatLeavesFreesTheLineWithoutAnswers) {
    Steps steps;
    CloudTurnLine line;
    line.enqueue(&callerA, "1", steps.step("a1"), steps.dropped("a1"));
    ASSERT_TRUE(steps.awaitStart());
    line.enqueue(&callerA, "2", steps.step("a2"), steps.dropped("a2"));
    line.turn(&callerA, "2", steps.turn("a2"));
    line.enqueue(&callerB, "1", steps.step("b1"), steps.dropped("b1"));
    // leave aborts A's running a1 and removes a2 with neither its dropped callback nor its held
    // turn, so no "dropped a2" or "turn a2" appears; b1 then runs.
    line.leave(&callerA);
    ASSERT_TRUE(steps.awaitStart());
    steps.finishOne();
    ASSERT_TRUE(steps.awaitEnd());
    // Two ends: a1's abort and b1's release.
    ASSERT_TRUE(steps.awaitEnd());
    EXPECT_EQ(steps.events(),
              (std::vector<std::string>{"start a1", "aborted a1", "start b1", "end b1"}));
}

}  // namespace
}  // namespace kavri::cloudturnlinetest
