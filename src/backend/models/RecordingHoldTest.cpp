/*
 * Tests for RecordingHold and RaisedHolds. Plain work is checked to run at once while idle, or to
 * wait and run in order of arrival when a recording ends, including work that calls back into the
 * hold. Interruptible jobs are recorded so each test can call their completions by hand and check
 * which tokens a recording cancels and which restarts get new tokens. A two-thread race checks
 * that a job offered as a recording begins is either queued or cancelled, never both and never
 * lost. The RaisedHolds test counts how often actions are destroyed and checks that none is ever
 * called.
 */
#include "backend/models/RecordingHold.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/models/RaisedHolds.hpp"

namespace kavri::recordingholdtest {
namespace {

using Token = std::shared_ptr<TranscriptionCancellation>;

TEST(RecordingHoldTest, WorkRunsAtOnceWhileIdleAndInOrderWhenTheRecordingEnds) {
    RecordingHold hold;
    std::vector<int> ran;
    hold.whenIdle([&] { ran.push_back(0); });
    EXPECT_EQ(ran, std::vector{0});

    hold.set(true);
    EXPECT_TRUE(hold.isActive());
    for (int i = 1; i <= 3; ++i) hold.whenIdle([&ran, i] { ran.push_back(i); });
    EXPECT_EQ(ran, std::vector{0});
    hold.set(false);
    EXPECT_FALSE(hold.isActive());
    EXPECT_EQ(ran, (std::vector{0, 1, 2, 3}));
    // A second end of a recording finds an empty queue, so nothing runs twice.
    hold.set(false);  // nothing waits any more
    EXPECT_EQ(ran.size(), 4u);

    // An empty function neither runs nor waits to break a later recording's end.
    hold.set(true);
    // Were these empty functions queued, calling them at the recording's end would throw
    // std::bad_function_call, so the hold must drop them on arrival.
    hold.whenIdle(RecordingHold::Work());
    hold.whenIdle(RecordingHold::InterruptibleJob());
    hold.whenIdle([&] { ran.push_back(5); });
    hold.set(false);
    EXPECT_EQ(ran, (std::vector{0, 1, 2, 3, 5}));
}

TEST(RecordingHoldTest, QueuedWorkMayCallBackIntoTheHold) {
    RecordingHold hold;
    hold.set(true);
    std::vector<bool> activeSeen;
    // When the queued work runs, the recording has already ended, so the nested whenIdle runs its
    // work at once on the same thread. Both entries are therefore false, and this only works
    // because the hold runs work outside its lock.
    hold.whenIdle([&] {
        activeSeen.push_back(hold.isActive());
        hold.whenIdle([&] { activeSeen.push_back(hold.isActive()); });
    });
    hold.set(false);
    EXPECT_EQ(activeSeen, (std::vector{false, false}));
}

// An interruptible job that keeps each start's token and completion for the test to drive.
struct RecordedJob {
    // One entry per start, in the order of starts.
    struct Start {
        Token token;
        RecordingHold::Completion completion;
    };
    // Guards starts, since a job may be started on whichever thread offers it or ends a recording.
    std::mutex lock;
    std::vector<Start> starts;

    // The returned job captures this, so the RecordedJob must outlive every start the hold can
    // still make.
    RecordingHold::InterruptibleJob job() {
        return [this](Token token, RecordingHold::Completion completion) {
            std::lock_guard guard(lock);
            starts.push_back({std::move(token), std::move(completion)});
        };
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return starts.size();
    }
};

TEST(RecordingHoldTest, ARunningJobIsCancelledByARecordingAndRestartedWithAFreshTokenAfterIt) {
    RecordingHold hold;
    RecordedJob job;
    hold.whenIdle(job.job());
    ASSERT_EQ(job.count(), 1u);
    const Token first = job.starts[0].token;
    EXPECT_FALSE(first->isCancelled());

    hold.set(true);
    EXPECT_TRUE(first->isCancelled());
    // The completion arrives while the recording is still active, so the restart is queued rather
    // than run.
    job.starts[0].completion(true);  // stopped by the recording: asks to run again
    EXPECT_EQ(job.count(), 1u);      // waits for the recording's end

    hold.set(false);
    ASSERT_EQ(job.count(), 2u);
    const Token second = job.starts[1].token;
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->isCancelled());

    // A second call of the first completion does nothing.
    job.starts[0].completion(true);
    EXPECT_EQ(job.count(), 2u);

    // Completing with false takes the job off the running list, so the next recording leaves its
    // token alone and the recording's end starts nothing.
    job.starts[1].completion(false);
    hold.set(true);
    EXPECT_FALSE(second->isCancelled());  // no longer running
    hold.set(false);
    EXPECT_EQ(job.count(), 2u);  // ended for good
}

TEST(RecordingHoldTest, AJobOfferedDuringARecordingStartsWhenItEnds) {
    RecordingHold hold;
    RecordedJob job;
    hold.set(true);
    hold.whenIdle(job.job());
    EXPECT_EQ(job.count(), 0u);
    hold.set(false);
    ASSERT_EQ(job.count(), 1u);
    EXPECT_FALSE(job.starts[0].token->isCancelled());
}

// The first job never completes, so it stays on the running list across the first recording's end.
// The second recording must cancel it again along with the newly started second job.
TEST(RecordingHoldTest, AJobNeverCompletedIsCancelledAgainAtEveryRecording) {
    RecordingHold hold;
    RecordedJob first;
    hold.whenIdle(first.job());
    hold.set(true);
    hold.set(false);
    RecordedJob second;
    hold.whenIdle(second.job());
    hold.set(true);
    EXPECT_TRUE(first.starts[0].token->isCancelled());
    EXPECT_TRUE(second.starts[0].token->isCancelled());
}

TEST(RecordingHoldTest, ACompletionAfterTheHoldIsGoneDoesNothing) {
    RecordedJob job;
    {
        RecordingHold hold;
        // The job is still running when the hold is destroyed. Its completion holds only a weak
        // reference, so the restart it asks for finds no hold.
        hold.whenIdle(job.job());
    }
    job.starts[0].completion(true);
    EXPECT_EQ(job.count(), 1u);
}

TEST(RecordingHoldTest, JobsStartedWhileARecordingBeginsOnAnotherThreadAreQueuedOrCancelled) {
    constexpr int jobCount = 2000;
    RecordingHold hold;
    struct Started {
        int job;
        Token token;
    };
    std::mutex lock;
    std::vector<Started> started;
    std::atomic<int> startCount{0};
    // These jobs never call their completion, so every started job stays running and is never
    // restarted.
    const auto jobNumbered = [&](int number) -> RecordingHold::InterruptibleJob {
        return [&, number](Token token, RecordingHold::Completion) {
            std::lock_guard guard(lock);
            started.push_back({number, std::move(token)});
            ++startCount;
        };
    };

    std::thread offering([&] {
        for (int i = 0; i < jobCount; ++i) {
            // The recording begins among the first half; the second half surely meets it.
            if (i == jobCount / 2) {
                while (!hold.isActive()) std::this_thread::yield();
            }
            hold.whenIdle(jobNumbered(i));
        }
    });
    std::thread recording([&] {
        while (startCount.load() < jobCount / 4) std::this_thread::yield();
        hold.set(true);
    });
    offering.join();
    recording.join();

    std::vector<bool> seen(jobCount, false);
    std::size_t startedDuringIdle = 0;
    {
        std::lock_guard guard(lock);
        startedDuringIdle = started.size();
        for (const auto& start : started) {
            // Every job that started before the recording had its token cancelled by it.
            EXPECT_TRUE(start.token->isCancelled()) << "job " << start.job;
            seen[start.job] = true;
        }
    }
    EXPECT_LT(startedDuringIdle, static_cast<std::size_t>(jobCount));

    hold.set(false);  // the queued jobs start now, each with a new token
    std::lock_guard guard(lock);
    EXPECT_EQ(started.size(), static_cast<std::size_t>(jobCount));
    // Jobs appended from startedDuringIdle on are exactly those the recording's end started. Each
    // must carry an uncancelled token and a number that had not started before.
    for (std::size_t i = startedDuringIdle; i < started.size(); ++i) {
        EXPECT_FALSE(started[i].token->isCancelled());
        EXPECT_FALSE(seen[started[i].job]) << "job " << started[i].job << " started twice";
        seen[started[i].job] = true;
    }
}

// Counts its destructions and, when destroyed, calls back into the keeper it names: a
// destruction under the keeper's lock would deadlock.
struct DropWitness {
    // The referenced counter and keeper must outlive the witness. A null keeper skips the
    // callback.
    DropWitness(std::atomic<int>& drops, RaisedHolds* keeper) : drops(&drops), keeper(keeper) {}
    DropWitness(const DropWitness&) = delete;
    DropWitness& operator=(const DropWitness&) = delete;
    ~DropWitness() {
        if (keeper != nullptr) (void)keeper->isHolding();
        ++*drops;
    }

    std::atomic<int>* drops;
    RaisedHolds* keeper;
};

// The action owns the only reference to its witness. The witness is therefore destroyed, and drops
// counted, exactly when the keeper lets go of the last copy of the action, while calls counts any
// invocation.
RaisedHolds::Action witnessedAction(std::atomic<int>& drops, std::atomic<int>& calls,
                                    RaisedHolds* keeper) {
    auto witness = std::make_shared<DropWitness>(drops, keeper);
    return [witness, &calls] { ++calls; };
}

TEST(RaisedHoldsTest, OnlyTheOwnerReleasesAndNoActionIsEverCalled) {
    std::atomic<int> drops{0};
    std::atomic<int> calls{0};
    // Equal values in distinct objects: only their addresses tell the owners apart.
    const int ownerA = 0;
    const int ownerB = 0;
    {
        RaisedHolds keeper;
        EXPECT_FALSE(keeper.isHolding());
        keeper.keep(witnessedAction(drops, calls, &keeper), &ownerA);
        EXPECT_TRUE(keeper.isHolding());
        keeper.release(&ownerB);
        EXPECT_TRUE(keeper.isHolding());
        EXPECT_EQ(drops.load(), 0);
        keeper.release(&ownerA);
        EXPECT_FALSE(keeper.isHolding());
        EXPECT_EQ(drops.load(), 1);

        // Without an owner only a new keep or the keeper's end drops the action.
        keeper.keep(witnessedAction(drops, calls, &keeper));
        // An action kept without an owner ignores every release, whether of null or of an address.
        // Only the keep with ownerB, which replaces it, drops it, bringing drops to 2. The
        // keeper's end drops the last one, bringing drops to 3.
        keeper.release(nullptr);
        keeper.release(&ownerA);
        EXPECT_TRUE(keeper.isHolding());
        keeper.keep(witnessedAction(drops, calls, &keeper), &ownerB);
        EXPECT_EQ(drops.load(), 2);
        EXPECT_TRUE(keeper.isHolding());
    }
    EXPECT_EQ(drops.load(), 3);
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace kavri::recordingholdtest
