/*
 * Tests the job queue against real lock files in a scratch folder, with CountingPrimitives
 * installed as the host primitives to count each path's lock tries and refusals. Signal and
 * Outcomes let the test thread await completions and work steps that happen on the queue's
 * threads, each bounded by hangBound so a hung job fails the test instead of blocking it.
 * SwitchedProbe and a fake clock drive the idle gate. Child processes from LockHoldingChild hold
 * lock files as another program would.
 */
#include "backend/jobs/PrivateBetaInferenceJobQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionHost.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/LockHoldingChild.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::privatebetainferencejobqueuetest {
namespace {

using namespace std::chrono_literals;
using Queue = PrivateBetaInferenceJobQueue;
using Case = CompanionBackendError::Case;
using Token = std::shared_ptr<TranscriptionCancellation>;
using Holder = TranscriptionCancellation::PauseHolder;

// Only a hung job takes this long.
constexpr auto hangBound = 20s;

// Something that happens a number of times, which a test can await.
class Signal {
  public:
    // Notifies under the lock: a waiter may destroy the signal as soon as it sees the count.
    void raise() {
        std::lock_guard guard(lock_);
        ++count_;
        raised_.notify_all();
    }
    bool await(int count = 1) {
        std::unique_lock guard(lock_);
        // False once hangBound passes without the count being reached, which the tests'
        // ASSERT_TRUE turns into a failure.
        return raised_.wait_for(guard, hangBound, [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard guard(lock_);
        return count_;
    }

  private:
    std::mutex lock_;
    std::condition_variable raised_;
    int count_ = 0;
};

// The outcomes a job's completion was given; shared with the job's threads.
struct Outcomes {
    std::mutex lock;
    std::vector<Queue::Outcome<int>> given;
    Signal completed;

    // The completion keeps this pointer, so each Outcomes must live until its job has completed;
    // the tests await that before leaving scope.
    std::function<void(Queue::Outcome<int>)> completion() {
        return [this](Queue::Outcome<int> outcome) {
            {
                std::lock_guard guard(lock);
                given.push_back(std::move(outcome));
            }
            // Raised after the vector's lock is dropped, so a waiter that then locks to read the
            // outcomes does not block on it.
            completed.raise();
        };
    }
    // The one outcome's value, or the case of its CompanionBackendError.
    std::variant<int, Case> only() {
        std::lock_guard guard(lock);
        // A second completion for one job fails here, as does none.
        EXPECT_EQ(given.size(), 1u);
        // A placeholder value after the failed check, so the caller still gets a variant.
        if (given.empty()) return -1;
        if (const int* value = std::get_if<int>(&given.front())) return *value;
        const auto error = std::get<std::exception_ptr>(given.front());
        const auto kind =
            testing::thrownCase<CompanionBackendError>([&] { std::rethrow_exception(error); });
        return kind.value();
    }
};

// The POSIX primitives, counting each path's lock tries and refusals and telling a hook of them.
class CountingPrimitives final : public CompanionHostPrimitives {
  public:
    using Hook = std::function<void(const std::filesystem::path&, bool refused)>;
    explicit CountingPrimitives(Hook hook = {})
        : real_(CompanionHost::defaultPrimitives()), hook_(std::move(hook)) {}

    // The real primitive runs first; a null lock counts as a refusal.
    std::unique_ptr<CompanionFileLock> tryLock(const std::filesystem::path& path,
                                               bool exclusive) override {
        auto lock = real_->tryLock(path, exclusive);
        {
            std::lock_guard guard(lock_);
            ++tries_[path];
            if (!lock) ++refusals_[path];
        }
        // The hook runs outside the counters' lock, so it may call refusals() itself, as the
        // held-line test's hook does.
        if (hook_) hook_(path, !lock);
        return lock;
    }
    int tries(const std::filesystem::path& path) {
        std::lock_guard guard(lock_);
        // A path never tried reads 0; operator[] adds its entry.
        return tries_[path];
    }
    int refusals(const std::filesystem::path& path) {
        std::lock_guard guard(lock_);
        return refusals_[path];
    }
    int allTries() {
        std::lock_guard guard(lock_);
        int all = 0;
        for (const auto& [path, count] : tries_) all += count;
        return all;
    }

    // Every primitive below passes straight to the real one.
    void createOwnerOnlyDirectory(const std::filesystem::path& path, bool parents) override {
        real_->createOwnerOnlyDirectory(path, parents);
    }
    void restrictToOwner(const std::filesystem::path& path) override {
        real_->restrictToOwner(path);
    }
    void requireOwnerOnly(const std::filesystem::path& path, bool directory) override {
        real_->requireOwnerOnly(path, directory);
    }
    std::optional<std::string> executablePath(ProcessID pid) override {
        return real_->executablePath(pid);
    }
    bool isRunning(ProcessID pid) override { return real_->isRunning(pid); }
    void askToEnd(ProcessID pid) override { real_->askToEnd(pid); }
    void forceEnd(ProcessID pid) override { real_->forceEnd(pid); }
    std::optional<std::int64_t> availableBytes(const std::filesystem::path& path) override {
        return real_->availableBytes(path);
    }
    bool placeNew(const std::filesystem::path& source,
                  const std::filesystem::path& destination) override {
        return real_->placeNew(source, destination);
    }
    std::optional<std::string> primaryInterfaceName() override {
        return real_->primaryInterfaceName();
    }

  private:
    const std::shared_ptr<CompanionHostPrimitives> real_;
    const Hook hook_;
    std::mutex lock_;
    std::map<std::filesystem::path, int> tries_;
    std::map<std::filesystem::path, int> refusals_;
};

// A probe whose load the test switches.
class SwitchedProbe final : public ComputerBusyProbe {
  public:
    std::optional<ComputerLoad> sample() override {
        // Only the share changes between samples; the other fields stay fixed.
        return ComputerLoad{share.load(), std::nullopt, false};
    }
    std::atomic<double> share = 0;
};

class JobQueueTest : public ::testing::Test {
  protected:
    // Each test starts with fresh counting primitives and a hookless count.
    void SetUp() override { count(); }
    void TearDown() override { CompanionHost::setPrimitives(nullptr); }

    // A test may call this again to put hooked primitives in place before it builds its queue.
    void count(CountingPrimitives::Hook hook = {}) {
        primitives_ = std::make_shared<CountingPrimitives>(std::move(hook));
        CompanionHost::setPrimitives(primitives_);
    }
    // The job-line.lock file inside this test's scratch folder.
    std::filesystem::path jobLine() const { return Queue::sharedJobLine(folder_.path()); }

    testing::ScratchFolder folder_;
    std::shared_ptr<CountingPrimitives> primitives_;
};

// Four jobs on a job line with no gate or installs must neither overlap nor reorder.
TEST_F(JobQueueTest, JobsRunOneAtATimeInTheOrderGiven) {
    Queue queue("test.operations", jobLine(), nullptr, std::nullopt);
    constexpr int jobCount = 4;
    std::mutex lock;
    std::vector<std::string> events;
    std::atomic<int> running = 0;
    std::atomic<int> mostAtOnce = 0;
    Outcomes outcomes;
    for (int job = 0; job < jobCount; ++job) {
        const auto note = [&, job](const std::string& what) {
            std::lock_guard guard(lock);
            events.push_back(what + std::to_string(job));
        };
        queue.run<int>(
            [&, job, note](TranscriptionCancellation&) {
                // Counts the works running at once; with a serial queue it never passes 1.
                mostAtOnce = std::max(mostAtOnce.load(), ++running);
                note("work");
                std::this_thread::sleep_for(10ms);
                --running;
                return job * 10;
            },
            5, nullptr, nullptr, nullptr, [note] { note("turn"); }, outcomes.completion());
    }
    ASSERT_TRUE(outcomes.completed.await(jobCount));
    std::vector<std::string> expected;
    for (int job = 0; job < jobCount; ++job) {
        expected.push_back("turn" + std::to_string(job));
        expected.push_back("work" + std::to_string(job));
    }
    // Each job's turn comes just before its own work and after the previous job's work.
    EXPECT_EQ(events, expected);
    EXPECT_EQ(mostAtOnce.load(), 1);
    std::lock_guard guard(outcomes.lock);
    ASSERT_EQ(outcomes.given.size(), static_cast<std::size_t>(jobCount));
    for (int job = 0; job < jobCount; ++job)
        EXPECT_EQ(std::get<int>(outcomes.given[job]), job * 10);
    EXPECT_EQ(queue.label(), "test.operations");
}

// A token cancelled before the run must end the job at perform's first check.
TEST_F(JobQueueTest, AJobCancelledBeforeItsTurnTouchesNoLockFile) {
    const auto models = folder_ / "models";
    std::filesystem::create_directory(models);
    auto gate = std::make_shared<ComputerIdleGate>(std::make_shared<SwitchedProbe>(),
                                                   ComputerBusyRule::decided(), 2);
    Queue queue("test.operations", jobLine(), gate, ComputerJobsHeld::forModelsRoot(models));
    auto token = std::make_shared<TranscriptionCancellation>();
    // Cancelled before run(), so the job is already cancelled when it reaches the serial thread.
    token->cancel();
    Outcomes outcomes;
    bool turned = false;
    bool worked = false;
    queue.run<int>(
        [&](TranscriptionCancellation&) {
            worked = true;
            return 1;
        },
        5, token, std::make_shared<JobStart>(), nullptr, [&] { turned = true; },
        outcomes.completion());
    ASSERT_TRUE(outcomes.completed.await());
    EXPECT_EQ(outcomes.only(), (std::variant<int, Case>(Case::inferenceCancelled)));
    EXPECT_FALSE(turned);
    EXPECT_FALSE(worked);
    // No tryLock at all: neither the install holder nor the job line was tried.
    EXPECT_EQ(primitives_->allTries(), 0);
    EXPECT_FALSE(std::filesystem::exists(jobLine()));
    // The models folder stays empty, so no install holder file was made either.
    EXPECT_TRUE(std::filesystem::is_empty(models));
}

// Both the job line and the install holder sit in a folder that does not exist.
TEST_F(JobQueueTest, LockFilesThatCannotBeOpenedHoldNoJobBack) {
    const auto missing = folder_ / "missing";
    Queue queue("test.operations", Queue::sharedJobLine(missing), nullptr,
                ComputerJobsHeld::forModelsRoot(missing));
    Outcomes outcomes;
    queue.run<int>([](TranscriptionCancellation&) { return 9; }, 5, nullptr, nullptr, nullptr,
                   nullptr, outcomes.completion());
    ASSERT_TRUE(outcomes.completed.await());
    // The job ran and answered despite neither file opening.
    EXPECT_EQ(outcomes.only(), (std::variant<int, Case>(9)));
    // Nothing on the job's path creates the folder.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// A deadline of 0 ends the wait at once, so the job times out while its work is still looping.
TEST_F(JobQueueTest, TheTimeLimitCancelsTheWorkAndReportsATimeout) {
    Queue queue("test.operations", std::nullopt, nullptr, std::nullopt);
    Outcomes outcomes;
    Signal workEnded;
    Token seen;
    queue.run<int>(
        [&](TranscriptionCancellation& token) {
            const auto bound = std::chrono::steady_clock::now() + hangBound;
            // The work stops on its token's cancel, or on the bound if the token were never
            // cancelled.
            while (!token.isCancelled() && std::chrono::steady_clock::now() < bound) {
                std::this_thread::sleep_for(1ms);
            }
            workEnded.raise();
            return 1;
        },
        0, nullptr, nullptr, nullptr, nullptr, outcomes.completion());
    ASSERT_TRUE(outcomes.completed.await());
    EXPECT_EQ(outcomes.only(), (std::variant<int, Case>(Case::inferenceTimedOut)));
    // The work ends because its token was cancelled, and its late answer reaches nobody.
    ASSERT_TRUE(workEnded.await());
    // The work's answer after the timeout gives no second completion.
    EXPECT_EQ(outcomes.completed.count(), 1);
}

// A thrown error reaches the completion unchanged, and a cancel during a blocked work ends the job
// as cancelled.
TEST_F(JobQueueTest, TheWorksOwnOutcomeAndACancelWhileItRunsReachTheCompletion) {
    Queue queue("test.operations", jobLine(), nullptr, std::nullopt);
    Outcomes failed;
    queue.run<int>([](TranscriptionCancellation&) -> int { throw std::runtime_error("engine"); }, 5,
                   nullptr, nullptr, nullptr, nullptr, failed.completion());
    ASSERT_TRUE(failed.completed.await());
    {
        std::lock_guard guard(failed.lock);
        ASSERT_EQ(failed.given.size(), 1u);
        // The work's own exception is passed through, not mapped to a CompanionBackendError.
        EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(failed.given[0])),
                     std::runtime_error);
    }

    // A work that does not answer: the wait notices the cancel by itself.
    Outcomes cancelled;
    // Held by shared pointers because the work thread still uses them after the completion.
    auto workStarted = std::make_shared<Signal>();
    auto letGo = std::make_shared<Signal>();
    auto workEnded = std::make_shared<Signal>();
    auto token = std::make_shared<TranscriptionCancellation>();
    queue.run<int>(
        [workStarted, letGo, workEnded](TranscriptionCancellation&) {
            workStarted->raise();
            letGo->await();
            workEnded->raise();
            return 2;
        },
        60, token, nullptr, nullptr, nullptr, cancelled.completion());
    ASSERT_TRUE(workStarted->await());
    // The work ignores the token; reply->wait sees the cancel, and perform reports
    // inferenceCancelled.
    token->cancel();
    ASSERT_TRUE(cancelled.completed.await());
    // Let go only after the completion, so the cancel cannot race with the work's answer.
    letGo->raise();
    EXPECT_EQ(cancelled.only(), (std::variant<int, Case>(Case::inferenceCancelled)));
    // The released work ends on its own thread after the job has already completed.
    ASSERT_TRUE(workEnded->await());
}

// A person's pause longer than the time limit must not count toward it.
TEST_F(JobQueueTest, APauseLongerThanTheTimeLimitDoesNotTimeOut) {
    Queue queue("test.operations", std::nullopt, nullptr, std::nullopt);
    auto token = std::make_shared<TranscriptionCancellation>();
    // Paused before run(), so the work blocks in waitWhilePaused from its first moment.
    token->pause(Holder::person);
    Outcomes outcomes;
    Signal turned;
    queue.run<int>(
        [](TranscriptionCancellation& run) {
            run.waitWhilePaused();
            return 7;
        },
        1.0, token, nullptr, nullptr, [&] { turned.raise(); }, outcomes.completion());
    // Waiting for the turn makes the sleep below fall inside the work's run.
    ASSERT_TRUE(turned.await());
    // More than twice the limit; the slices of time spent paused are added back to it.
    std::this_thread::sleep_for(2250ms);
    token->resume(Holder::person);
    ASSERT_TRUE(outcomes.completed.await());
    EXPECT_EQ(outcomes.only(), (std::variant<int, Case>(7)));
}

// A start withdrawn before run() fails the job only after it has taken the job line, and the line
// is freed before the next job.
TEST_F(JobQueueTest, AWithdrawnStartFailsAfterTakingTheJobLineAndFreesItRightAfter) {
    Queue queue("test.operations", jobLine(), nullptr, std::nullopt);
    auto start = std::make_shared<JobStart>();
    // Withdrawing succeeds because no turn has begun it yet.
    EXPECT_TRUE(start->withdraw());
    Outcomes withdrawn;
    bool lineHeldDuringCompletion = false;
    bool turned = false;
    queue.run<int>([](TranscriptionCancellation&) { return 1; }, 5, nullptr, start, nullptr,
                   [&] { turned = true; },
                   [&](Queue::Outcome<int> outcome) {
                       // Tries the line from inside the completion: a busy line shows the job
                       // still held it then.
                       lineHeldDuringCompletion = ComputerJobsHeld{jobLine()}.any();
                       withdrawn.completion()(std::move(outcome));
                   });
    Outcomes next;
    // Queued behind the withdrawn job on the same serial thread.
    queue.run<int>([](TranscriptionCancellation&) { return 2; }, 5, nullptr, nullptr, nullptr,
                   nullptr, next.completion());
    ASSERT_TRUE(next.completed.await());
    EXPECT_EQ(withdrawn.only(), (std::variant<int, Case>(Case::inferenceCancelled)));
    // A withdrawn start skips onTurn and the work.
    EXPECT_FALSE(turned);
    EXPECT_TRUE(lineHeldDuringCompletion);
    EXPECT_EQ(next.only(), (std::variant<int, Case>(2)));
    // The next job found the line free at its first try.
    EXPECT_EQ(primitives_->refusals(jobLine()), 1);  // the test's own try during the completion
}

// While another process holds the job line, the queue keeps retrying until its token is cancelled.
TEST_F(JobQueueTest, AJobLineHeldByAnotherProgramIsRetriedUntilTheTokenIsCancelled) {
    auto token = std::make_shared<TranscriptionCancellation>();
    const auto line = jobLine();
    // The hook runs inside tryLock on the serial thread, so cancelling on the third refusal is
    // seen by the check that follows that refusal.
    count([&, line](const std::filesystem::path& path, bool refused) {
        if (path == line && refused && primitives_->refusals(line) >= 3) token->cancel();
    });
    // Holds the line exclusively from another process, so every try of the queue is refused.
    testing::LockHoldingChild otherProgram(line, true);
    Queue queue("test.operations", line, nullptr, std::nullopt);
    Outcomes outcomes;
    bool turned = false;
    queue.run<int>([](TranscriptionCancellation&) { return 1; }, 5, token, nullptr, nullptr,
                   [&] { turned = true; }, outcomes.completion());
    ASSERT_TRUE(outcomes.completed.await());
    EXPECT_EQ(outcomes.only(), (std::variant<int, Case>(Case::inferenceCancelled)));
    EXPECT_FALSE(turned);
    // Three tries, all refused: the job stops at the first check after the cancel.
    EXPECT_EQ(primitives_->refusals(line), 3);
    EXPECT_EQ(primitives_->tries(line), 3);
}

// A work that ignores its token must not keep the next job from running.
TEST_F(JobQueueTest, ATimedOutWorkThatKeepsRunningDoesNotHoldUpTheNextJob) {
    Queue queue("test.operations", jobLine(), nullptr, std::nullopt);
    auto letGo = std::make_shared<Signal>();
    auto stubbornEnded = std::make_shared<Signal>();
    Outcomes stubborn;
    queue.run<int>(
        [letGo, stubbornEnded](TranscriptionCancellation&) {
            letGo->await();  // ignores its token
            stubbornEnded->raise();
            return 1;
        },
        0.2, nullptr, nullptr, nullptr, nullptr, stubborn.completion());
    Outcomes next;
    queue.run<int>([](TranscriptionCancellation&) { return 2; }, 5, nullptr, nullptr, nullptr,
                   nullptr, next.completion());
    // The next job finishes although the first job's work is still blocked.
    ASSERT_TRUE(next.completed.await());
    EXPECT_EQ(stubbornEnded->count(), 0);
    EXPECT_EQ(next.only(), (std::variant<int, Case>(2)));
    letGo->raise();
    ASSERT_TRUE(stubbornEnded->await());
    // The first job's only outcome was the timeout, given before its work ended.
    EXPECT_EQ(stubborn.only(), (std::variant<int, Case>(Case::inferenceTimedOut)));
}

// While another process holds the install holder, a job waits, logs its wait and reports busy to
// the caller.
TEST_F(JobQueueTest, AJobWaitsForAModelInstallAndSaysSo) {
    testing::CapturedLog log;
    const auto models = folder_ / "models";
    std::filesystem::create_directory(models);
    const auto installs = ComputerJobsHeld::forModelsRoot(models);
    // Holds the install holder non-exclusively, as an installing program would.
    testing::LockHoldingChild installer(installs.file, false);
    Queue queue("test.operations", std::nullopt, nullptr, installs);

    // The install ends while the first job waits; the second job is cancelled while it waits.
    std::vector<bool> told;
    Outcomes installed;
    queue.run<int>([](TranscriptionCancellation&) { return 3; }, 5, nullptr, nullptr,
                   [&](bool busy) {
                       told.push_back(busy);
                       if (busy) installer.release();
                   },
                   nullptr, installed.completion());
    ASSERT_TRUE(installed.completed.await());
    EXPECT_EQ(installed.only(), (std::variant<int, Case>(3)));
    // One busy(true) when the wait starts, one busy(false) when it ends.
    EXPECT_EQ(told, (std::vector<bool>{true, false}));

    testing::LockHoldingChild secondInstaller(installs.file, false);
    auto token = std::make_shared<TranscriptionCancellation>();
    told.clear();
    Outcomes cancelled;
    queue.run<int>([](TranscriptionCancellation&) { return 4; }, 5, token, nullptr,
                   [&](bool busy) {
                       told.push_back(busy);
                       // A cancel during the wait also ends it with busy(false), then the job
                       // fails as cancelled.
                       if (busy) token->cancel();
                   },
                   nullptr, cancelled.completion());
    ASSERT_TRUE(cancelled.completed.await());
    EXPECT_EQ(cancelled.only(), (std::variant<int, Case>(Case::inferenceCancelled)));
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    // One log line per wait, so two for the two jobs.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>(2, "busy: a job waits for a model to finish installing")));
}

// The gate holds a job until its fake clock finds the computer idle, then its watcher pauses the
// running work once the probe turns busy.
TEST_F(JobQueueTest, TheGateHoldsTheJobUntilIdleAndPausesItWhileTheComputerIsBusy) {
    auto probe = std::make_shared<SwitchedProbe>();
    auto clock = std::make_shared<std::atomic<double>>(0);
    auto gate = std::make_shared<ComputerIdleGate>(
        probe, ComputerBusyRule::decided(), 2,
        [clock] {
            return ComputerIdleGate::Time{} +
                   std::chrono::duration_cast<ComputerIdleGate::Clock::duration>(
                       std::chrono::duration<double>(clock->load()));
        },
        [clock](double seconds) {
            // A moment of real time, so that the watcher's thread does not spin.
            std::this_thread::sleep_for(1ms);
            *clock = clock->load() + seconds;
        });
    // With both a job line and a gate, the constructor tells the gate of the line.
    Queue queue("test.operations", jobLine(), gate, std::nullopt);
    // Shared pointers because the watcher's thread may call computerBusy after the completion.
    auto told = std::make_shared<std::vector<bool>>();
    auto toldLock = std::make_shared<std::mutex>();
    auto watcherDone = std::make_shared<Signal>();
    Outcomes outcomes;
    std::atomic<double> turnedAt = -1;
    queue.run<int>(
        [](TranscriptionCancellation& run) {
            // Answers once the watcher has paused it for the busy computer.
            const auto bound = std::chrono::steady_clock::now() + hangBound;
            // The work answers only once the watcher has paused it with the busyComputer holder,
            // which proves the watcher ran.
            while (!run.pausedBy().contains(Holder::busyComputer) &&
                   std::chrono::steady_clock::now() < bound) {
                std::this_thread::sleep_for(1ms);
            }
            return 5;
        },
        60, nullptr, nullptr,
        [told, toldLock, watcherDone](bool busy) {
            std::lock_guard guard(*toldLock);
            told->push_back(busy);
            if (!busy) watcherDone->raise();
        },
        [&] {
            turnedAt = clock->load();
            // Raising the share as the job starts makes the watcher's next sample find the
            // computer busy.
            probe->share = 0.9;  // other programs start working as the job starts
        },
        outcomes.completion());
    ASSERT_TRUE(outcomes.completed.await());
    EXPECT_EQ(outcomes.only(), (std::variant<int, Case>(5)));
    // The gate's idle wait advanced the fake clock to 10 before the turn.
    EXPECT_EQ(turnedAt.load(), 10);
    // The watcher samples although the job holds the job line, and tells of its pause once.
    ASSERT_TRUE(watcherDone->await());
    std::lock_guard guard(*toldLock);
    // One true for the pause and one false when it ends; the idle wait told nothing because the
    // probe read 0 then.
    EXPECT_EQ(*told, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kavri::privatebetainferencejobqueuetest
