/*
 * Tests the token's holder bookkeeping, observer calls, cancel and both waits, then the
 * EngineProgress bounds on completed and total, and how ProvisionalTranscript restarts and writes
 * JSON. Timed tests run a wait on a std::async thread. They use hangBound only as a cap, so a test
 * that works returns long before it.
 */
#include "backend/models/TranscriptionCancellation.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "backend/models/EngineProgress.hpp"
#include "backend/models/ProvisionalTranscript.hpp"

namespace kavri::transcriptioncancellationtest {
namespace {

using Holder = TranscriptionCancellation::PauseHolder;
using Holders = TranscriptionCancellation::PauseHolders;
using namespace std::chrono_literals;

// Only a hung wait takes this long.
constexpr auto hangBound = 10s;

// One observer invocation, compared with the defaulted == so a whole vector of calls can be
// checked against the expected vector in one step.
struct ObserverCall {
    Holder changed;
    Holders holders;
    bool operator==(const ObserverCall&) const = default;
};

TEST(TranscriptionCancellationTest, HolderChangesCountOnceAndTellTheObserverOfRealChangesOnly) {
    enum class Op { pause, resume };
    struct Step {
        Op op;
        Holder holder;
        std::optional<ObserverCall> call;  // the observer call this step makes, if any
        std::int64_t pauseCount;
    };
    // Trace: pausing busyComputer counts 1, and pausing it again changes nothing. Resuming it
    // empties the set. Resuming person is a no-op, and pausing person counts 2. Adding
    // openRouterLine counts 3 with the set {person, openRouterLine}. The two resumes keep 3,
    // because the count only grows.
    const Step steps[] = {
        {Op::pause, Holder::busyComputer,
         ObserverCall{Holder::busyComputer, {Holder::busyComputer}}, 1},
        {Op::pause, Holder::busyComputer, std::nullopt, 1},  // the same holder again
        {Op::resume, Holder::busyComputer, ObserverCall{Holder::busyComputer, {}}, 1},
        {Op::resume, Holder::person, std::nullopt, 1},  // holds nothing
        {Op::pause, Holder::person, ObserverCall{Holder::person, {Holder::person}}, 2},
        {Op::pause, Holder::openRouterLine,
         ObserverCall{Holder::openRouterLine, {Holder::person, Holder::openRouterLine}}, 3},
        {Op::resume, Holder::person, ObserverCall{Holder::person, {Holder::openRouterLine}}, 3},
        {Op::resume, Holder::openRouterLine, ObserverCall{Holder::openRouterLine, {}}, 3},
    };

    TranscriptionCancellation token;
    std::vector<ObserverCall> calls;
    std::vector<Holders> seenFromInside;
    // The observer captures calls and token by reference, so it records each call and also reads
    // the token's current holders.
    token.observeHolders([&](Holder changed, const Holders& holders) {
        calls.push_back({changed, holders});
        // The observer runs after the token's lock is released, so it may read the token.
        seenFromInside.push_back(token.pausedBy());
    });

    std::vector<ObserverCall> expected;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        if (step.op == Op::pause) {
            token.pause(step.holder);
        } else {
            token.resume(step.holder);
        }
        // expected grows only on steps that make a call, so comparing the whole vector after every
        // step also proves that no-op steps made no call.
        if (step.call) expected.push_back(*step.call);
        EXPECT_EQ(calls, expected) << "step " << i;
        EXPECT_EQ(token.pauseCount(), step.pauseCount) << "step " << i;
        const Holders now = token.pausedBy();
        // isPaused must agree with pausedBy after every step, including the no-op ones.
        EXPECT_EQ(token.isPaused(), !now.empty()) << "step " << i;
        if (step.call) {
            EXPECT_EQ(now, step.call->holders) << "step " << i;
        }
    }
    ASSERT_EQ(seenFromInside.size(), calls.size());
    // Each read taken inside the observer equals the set it was given; with one thread, nothing
    // changes the set between the copy and the call.
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(seenFromInside[i], calls[i].holders);
}

TEST(TranscriptionCancellationTest, PauseAndResumeWithoutHolderMeanThePerson) {
    TranscriptionCancellation token;
    token.pause();
    // With no argument, pause uses the default holder, person.
    EXPECT_EQ(token.pausedBy(), Holders{Holder::person});
    // busyComputer holds nothing, so this resume changes nothing and person still holds the job.
    token.resume(Holder::busyComputer);
    EXPECT_TRUE(token.isPaused());
    token.resume();
    EXPECT_FALSE(token.isPaused());
}

TEST(TranscriptionCancellationTest, CancelKeepsHoldersAndCallsNobody) {
    TranscriptionCancellation token;
    token.pause(Holder::busyComputer);
    int calls = 0;
    // The observer is installed after the pause, so it can only see the cancels below.
    token.observeHolders([&](Holder, const Holders&) { ++calls; });
    token.cancel();
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_TRUE(token.isPaused());
    EXPECT_EQ(calls, 0);
    // A replaced observer is never called again.
    int laterCalls = 0;
    token.observeHolders([&](Holder, const Holders&) { ++laterCalls; });
    // This is a real change, so only the newer observer runs: calls stays 0 and laterCalls becomes
    // 1.
    token.resume(Holder::busyComputer);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(laterCalls, 1);
}

TEST(TranscriptionCancellationTest, WaitWhilePausedEndsAtCancelThoughHoldersRemain) {
    TranscriptionCancellation token;
    token.pause(Holder::person);
    auto waiting = std::async(std::launch::async, [&] { token.waitWhilePaused(); });
    // 150 ms is longer than one 0.1 s poll step, so the waiter has had time to look again and must
    // still be blocked.
    EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
    token.cancel();
    ASSERT_EQ(waiting.wait_for(hangBound), std::future_status::ready);
    EXPECT_TRUE(token.isPaused());
}

TEST(TranscriptionCancellationTest, WaitWhilePausedEndsAtTheLastResume) {
    TranscriptionCancellation token;
    // An unpaused token returns at once on the calling thread; no async is needed.
    token.waitWhilePaused();  // not paused: returns at once
    token.pause(Holder::person);
    token.pause(Holder::busyComputer);
    auto waiting = std::async(std::launch::async, [&] { token.waitWhilePaused(); });
    token.resume(Holder::person);
    // busyComputer still holds the job, so the wait goes on after the first resume.
    EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
    token.resume(Holder::busyComputer);
    ASSERT_EQ(waiting.wait_for(hangBound), std::future_status::ready);
    EXPECT_FALSE(token.isCancelled());
}

TEST(TranscriptionCancellationTest, SemaphoreWaitEndsAtCancelLongBeforeItsDeadline) {
    TranscriptionCancellation token;
    CountingSignal never;
    auto waiting = std::async(std::launch::async, [&] {
        // The deadline is an hour away; only the cancel check after each slice can end this wait
        // in time.
        return token.wait(never, std::chrono::steady_clock::now() + 1h);
    });
    token.cancel();
    ASSERT_EQ(waiting.wait_for(hangBound), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
}

TEST(TranscriptionCancellationTest, SemaphoreWaitTakesASignalAndTriesOnceWhenTheDeadlineHasPassed) {
    TranscriptionCancellation token;
    CountingSignal semaphore;
    const auto past = std::chrono::steady_clock::now() - 1s;
    // No signal and a past deadline: the single try fails and wait answers false.
    EXPECT_FALSE(token.wait(semaphore, past));
    semaphore.release();
    // A released signal is taken even though the deadline has passed.
    EXPECT_TRUE(token.wait(semaphore, past));
    EXPECT_FALSE(semaphore.tryAcquire());  // the signal was consumed

    auto waiting = std::async(std::launch::async, [&] {
        return token.wait(semaphore, std::chrono::steady_clock::now() + 1h);
    });
    // The release wakes the slice that is waiting, without waiting for the cancel check.
    semaphore.release();
    ASSERT_EQ(waiting.wait_for(hangBound), std::future_status::ready);
    EXPECT_TRUE(waiting.get());

    // Pauses do not stop the wait: a paused token still takes the signal.
    token.pause();
    semaphore.release();
    EXPECT_TRUE(token.wait(semaphore, std::chrono::steady_clock::now() + 1h));
}

// Builds a segment 500 ms long from start, with an empty last argument; the JSON test below
// expects 1000 to end at 1500.
PrivateBetaTranscriptSegment line(std::int64_t start, std::string text) {
    return PrivateBetaTranscriptSegment(start, start + 500, std::move(text), {});
}

TEST(EngineProgressTest, BoundsOfCompletedAndTotal) {
    struct Case {
        std::int64_t completed;
        std::int64_t total;
        bool built;
    };
    // From these cases, make builds a value only when 0 ≤ completed ≤ total and 1 ≤ total ≤ 10000;
    // for example, 0 of 10001, 0 of 0 and 6 of 5 give none.
    const Case cases[] = {
        {0, 1, true},      {1, 1, true},          {10000, 10000, true}, {0, 10000, true},
        {0, 10001, false}, {10001, 10001, false}, {0, 0, false},        {-1, 5, false},
        {6, 5, false},     {0, -1, false},
    };
    for (const auto& c : cases) {
        const auto progress = EngineProgress::make(c.completed, c.total, {line(0, "Hej")});
        EXPECT_EQ(progress.has_value(), c.built) << c.completed << " of " << c.total;
        if (progress) {
            EXPECT_EQ(progress->completed(), c.completed);
            EXPECT_EQ(progress->total(), c.total);
            EXPECT_EQ(progress->finished(), std::vector{line(0, "Hej")});
        }
    }
}

// The total is fixed at 10 and make's result is dereferenced without a check, so callers keep
// completed within 0..10.
EngineProgress report(std::int64_t completed, std::vector<PrivateBetaTranscriptSegment> lines) {
    return *EngineProgress::make(completed, 10, std::move(lines));
}

TEST(ProvisionalTranscriptTest, StartsOverWhenTheCountGoesBackButNotFromZero) {
    ProvisionalTranscript transcript;
    transcript.record(report(3, {line(0, "one"), line(600, "two")}));
    // Counts 3 then 5 rise, so the lines append to make 3 segments; the count 2 is below 5, so the
    // next record starts over with only "again".
    transcript.record(report(5, {line(1200, "three")}));
    EXPECT_EQ(transcript.segments().size(), 3u);
    transcript.record(report(2, {line(0, "again")}));
    EXPECT_EQ(transcript.segments(), std::vector{line(0, "again")});
    EXPECT_EQ(transcript.completed(), 2);

    ProvisionalTranscript fromZero;
    // Repeated counts of 0 keep appending: the segments are "first" and "second", and completed
    // stays 0.
    fromZero.record(report(0, {line(0, "first")}));
    fromZero.record(report(0, {line(600, "second")}));
    EXPECT_EQ(fromZero.segments(), (std::vector{line(0, "first"), line(600, "second")}));
    EXPECT_EQ(fromZero.completed(), 0);

    // An equal count above zero starts over too.
    fromZero.record(report(4, {line(0, "x")}));
    fromZero.record(report(4, {line(0, "y")}));
    EXPECT_EQ(fromZero.segments(), std::vector{line(0, "y")});
}

TEST(ProvisionalTranscriptTest, JsonHoldsTimesAndTextButNoWordStarts) {
    ProvisionalTranscript transcript;
    // A transcript with nothing recorded writes an empty JSON array.
    EXPECT_EQ(transcript.json(), Json::array());
    transcript.record(report(
        1, {PrivateBetaTranscriptSegment(100, 900, "hello there", {100, 400}), line(1000, "x")}));
    // The second object's end of 1500 comes from line's start + 500. The word starts {100, 400} of
    // the first segment are absent.
    const Json expected =
        Json::parse(R"([{"startMilliseconds":100,"endMilliseconds":900,"text":"hello there"},)"
                    R"({"startMilliseconds":1000,"endMilliseconds":1500,"text":"x"}])");
    EXPECT_EQ(transcript.json(), expected);
}

}  // namespace
}  // namespace kavri::transcriptioncancellationtest
