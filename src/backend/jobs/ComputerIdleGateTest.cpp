/*
 * Checks the load arithmetic, the busy rule and the idle gate. Most gate tests run on a clock that
 * only the gate's sleeps move, each sleep adding its seconds, so waits of a minute end at once and
 * every busy report and log line is checked at an exact time. A scripted probe answers by that
 * clock and records when it was asked. One test runs the real sampling thread with a counting
 * probe and checks that this thread holds the gate only weakly.
 */
#include "backend/jobs/ComputerIdleGate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/jobs/PrivateBetaInferenceJobQueue.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/LockHoldingChild.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::computeridlegatetest {
namespace {

using Holder = TranscriptionCancellation::PauseHolder;
using namespace std::chrono_literals;

// Bounds every wait on the real sampling thread, so a hang fails the test instead of blocking it.
constexpr auto hangBound = 10s;

// A load with only a processor share: graphics unmeasured and not hot.
ComputerLoad processor(double share) {
    return ComputerLoad{share, std::nullopt, false};
}

// A hot load with zero shares, so any busy decision it causes comes from hot alone.
const ComputerLoad hot{0, std::nullopt, true};

TEST(ComputerLoadTest, OtherShareIsKeptWithinZeroAndOne) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double busy, own, total, share;
    };
    // Traced through otherShare: (5 − 7) / 10 is negative and gives 0; 15 / 10 is capped at 1; a
    // total of 0, −4 or NaN gives 0; a NaN busy gives 0; an infinite busy gives 1; inf − inf is
    // NaN and gives 0.
    const Case cases[] = {
        {5, 7, 10, 0},   {15, 0, 10, 1},  {6, 1, 10, 0.5}, {3, 1, 0, 0},      {3, 1, -4, 0},
        {nan, 0, 10, 0}, {inf, 0, 10, 1}, {1, 0, nan, 0},  {inf, inf, 10, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComputerLoad::otherShare(c.busy, c.own, c.total), c.share)
            << c.busy << " " << c.own << " " << c.total;
    }
}

TEST(ComputerLoadTest, AnAbsentGraphicsShareEqualsOnlyAnAbsentOne) {
    const ComputerLoad unmeasured = processor(0.5);
    EXPECT_EQ(unmeasured, processor(0.5));
    EXPECT_NE(unmeasured, (ComputerLoad{0.5, 0.0, false}));
    EXPECT_NE(unmeasured, (ComputerLoad{0.5, std::nullopt, true}));
    EXPECT_NE(unmeasured, processor(0.4));
}

TEST(ComputerBusyRuleTest, AveragesAndDecisions) {
    const auto rule = ComputerBusyRule::decided();
    EXPECT_EQ(rule, (ComputerBusyRule{0.5, 0.1, 10, 10, 30, 10, 0.05, 0.03, 10}));
    // Only the last field differs here, so equality covers every field.
    EXPECT_NE(rule, (ComputerBusyRule{0.5, 0.1, 10, 10, 30, 10, 0.05, 0.03, 11}));

    struct Case {
        std::vector<ComputerLoad> loads;
        double processor, graphics;
        bool busy, free;
    };
    const ComputerLoad graphics02{0, 0.2, false};
    const ComputerLoad graphics007{0, 0.07, false};
    const ComputerLoad graphics008{0, 0.08, false};
    // The processor cases show a band between the thresholds: a mean of 0.6 is busy, 0.5 and 0.47
    // are neither busy nor free, and 0.45 and below are free. For graphics, 0.2 is busy, 0.08 is
    // neither and 0.07 is free. An empty list is free with means of 0, and one hot load is busy
    // whatever the means.
    const Case cases[] = {
        {{}, 0, 0, false, true},
        {{processor(0.6), processor(0.6)}, 0.6, 0, true, false},
        {{processor(0.5)}, 0.5, 0, false, false},
        {{processor(0.47)}, 0.47, 0, false, false},
        {{processor(0.44), processor(0.46)}, 0.45, 0, false, true},
        {{processor(0.3), processor(0.3)}, 0.3, 0, false, true},
        // Absent graphics shares are left out of the graphics mean.
        {{processor(0), graphics02, processor(0)}, 0, 0.2, true, false},
        {{graphics007}, 0, 0.07, false, true},
        {{graphics008}, 0, 0.08, false, false},
        {{processor(0), hot}, 0, 0, true, false},
    };
    for (const auto& c : cases) {
        const auto mean = ComputerBusyRule::averages(c.loads);
        EXPECT_NEAR(mean.processor, c.processor, 1e-12);
        EXPECT_NEAR(mean.graphics, c.graphics, 1e-12);
        EXPECT_EQ(rule.isBusy(c.loads), c.busy) << mean.processor << " " << mean.graphics;
        EXPECT_EQ(rule.isFree(c.loads), c.free) << mean.processor << " " << mean.graphics;
    }
}

// A probe that answers what its script says for the time on the test's clock.
class ScriptedProbe final : public ComputerBusyProbe {
  public:
    using Script = std::function<std::optional<ComputerLoad>(double seconds)>;
    // The probe reads the fixture's clock by reference, so it sees each sleep's advance; the
    // fixture must outlive it.
    ScriptedProbe(const std::atomic<double>& clock, Script script)
        : clock_(clock), script_(std::move(script)) {}

    // Records the time of each call before answering, so a test can tell when sampling began or
    // whether it happened at all.
    std::optional<ComputerLoad> sample() override {
        const double at = clock_.load();
        std::lock_guard guard(lock_);
        sampledAt_.push_back(at);
        return script_(at);
    }
    std::vector<double> sampledAt() const {
        std::lock_guard guard(lock_);
        return sampledAt_;
    }

  private:
    const std::atomic<double>& clock_;
    const Script script_;
    mutable std::mutex lock_;
    std::vector<double> sampledAt_;
};

// A gate on a clock that only its sleeps move, so that minutes of watching pass at once; busy
// reports are kept with the time they were made.
class IdleGateTest : public ::testing::Test {
  protected:
    struct Told {
        double at;
        bool busy;
        bool operator==(const Told&) const = default;
    };
    struct Line {
        double at;
        std::string message;
        bool operator==(const Line&) const = default;
    };

    // Each call makes a new probe and gate on the same clock. With the 2-second interval, the
    // waits and watches move the clock in steps of 2.
    std::shared_ptr<ComputerIdleGate> gate(ScriptedProbe::Script script) {
        probe_ = std::make_shared<ScriptedProbe>(clock_, std::move(script));
        return std::make_shared<ComputerIdleGate>(
            probe_, ComputerBusyRule::decided(), 2,
            [this] {
                // Maps the double clock to a time point counted from the clock's zero, so a clock
                // of 10 is exactly 10 seconds after 0.
                return ComputerIdleGate::Time{} +
                       std::chrono::duration_cast<ComputerIdleGate::Clock::duration>(
                           std::chrono::duration<double>(clock_.load()));
            },
            [this](double seconds) {
                // onSleep_ sees the time before the sleep, so whatever it cancels or releases is
                // noticed by the gate only after this sleep, at before + seconds.
                const double before = clock_.load();
                if (onSleep_) onSleep_(before);
                clock_.store(before + seconds);
            });
    }
    ComputerIdleGate::Busy recordBusy() {
        return [this](bool busy) { told_.push_back({clock_.load(), busy}); };
    }
    // Adds the "busy" lines logged since the last call to lines, each with the clock's time now.
    void takeBusyLines(std::vector<Line>& lines) {
        // Clearing after the copy keeps a line from being taken twice; called right after observe,
        // it stamps each line with the time of the observation that logged it.
        for (const auto& line : log_.captured()) {
            if (line.area == "busy") lines.push_back({clock_.load(), line.message});
        }
        log_.clear();
    }

    std::atomic<double> clock_{0};
    // Called at the start of each sleep with the time then.
    std::function<void(double)> onSleep_;
    std::shared_ptr<ScriptedProbe> probe_;
    std::vector<Told> told_;
    testing::CapturedLog log_;
};

TEST_F(IdleGateTest, TheBusyDecisionFollowsTheKeptReadingsWithItsHysteresis) {
    const std::string busy = "the computer turns busy with other work: ";
    const std::string free = "the computer is no longer busy with other work: ";
    const auto repeat = [](std::optional<ComputerLoad> load, int times) {
        return std::vector<std::optional<ComputerLoad>>(static_cast<std::size_t>(times), load);
    };
    const auto joined = [](std::initializer_list<std::vector<std::optional<ComputerLoad>>> parts) {
        std::vector<std::optional<ComputerLoad>> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const ComputerLoad graphics02{0, 0.2, false};
    struct Case {
        const char* name;
        // One reading every 2 seconds from time 0; none where the probe cannot tell.
        std::vector<std::optional<ComputerLoad>> readings;
        std::vector<Line> expected;
    };
    // Worked numbers: in the first case the gate is still busy at 14, because readings 4 to 14
    // average (0.6 + 5 × 0.44) / 6 ≈ 0.467; at 16 only 0.44 readings remain. In the third, the
    // average is free from 2 ((0.6 + 0.1) / 2 = 0.35), but the change waits until 10, where
    // readings 0 to 10 average (0.6 + 5 × 0.1) / 6 ≈ 0.18. A reading 10 seconds old is still kept,
    // so a hot reading at 0 holds the gate busy until 12.
    const Case cases[] = {
        {"0.6 turns busy, 0.44 frees once the 0.6 readings have left the window",
         joined({repeat(processor(0.6), 3), repeat(processor(0.44), 10)}),
         {{0, busy + "processor 60 %, graphics 0 %"}, {16, free + "processor 44 %, graphics 0 %"}}},
        {"an average of 0.47 stays busy",
         joined({repeat(processor(0.6), 3), repeat(processor(0.47), 15)}),
         {{0, busy + "processor 60 %, graphics 0 %"}}},
        {"a free average within 10 seconds of turning busy waits for the hold",
         joined({repeat(processor(0.6), 1), repeat(processor(0.1), 7)}),
         {{0, busy + "processor 60 %, graphics 0 %"}, {10, free + "processor 18 %, graphics 0 %"}}},
        {"one hot reading turns busy whatever the shares",
         joined({repeat(hot, 1), repeat(processor(0), 7)}),
         {{0, busy + "processor 0 %, graphics 0 %, hot"},
          {12, free + "processor 0 %, graphics 0 %"}}},
        {"a kept hot reading keeps a busy gate busy",
         joined({repeat(processor(0.6), 2), repeat(hot, 1), repeat(processor(0), 7)}),
         {{0, busy + "processor 60 %, graphics 0 %"}, {16, free + "processor 0 %, graphics 0 %"}}},
        {"a graphics share of 0.2 among absent ones turns busy",
         joined({repeat(processor(0), 1), repeat(graphics02, 1), repeat(processor(0), 2)}),
         {{2, busy + "processor 0 %, graphics 20 %"}}},
        {"absent graphics shares count as 0", repeat(processor(0.3), 8), {}},
        {"without samples the old readings leave and the computer turns free",
         joined({repeat(processor(0.6), 1), repeat(std::nullopt, 7)}),
         {{0, busy + "processor 60 %, graphics 0 %"}, {12, free + "processor 0 %, graphics 0 %"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts at time 0 with a new gate and an empty log.
        clock_ = 0;
        log_.clear();
        const auto readings = c.readings;
        auto subject = gate([&readings](double at) {
            // lround turns the double time into the index of that 2-second step's reading.
            return readings[static_cast<std::size_t>(std::lround(at / 2))];
        });
        std::vector<Line> lines;
        for (std::size_t step = 0; step < readings.size(); ++step) {
            // Taking lines before the clock moves stamps any leftover with the previous step's
            // time.
            takeBusyLines(lines);
            clock_ = 2.0 * static_cast<double>(step);
            subject->observe();
            takeBusyLines(lines);
        }
        EXPECT_EQ(lines, c.expected);
    }
}

TEST_F(IdleGateTest, AJobMayStartOnlyAfterAFullWindowOfWatching) {
    const std::optional<ComputerLoad> noLoad = processor(0);
    // A calm sample and no sample at all both count as watching; only the time watched decides.
    for (const auto& reading : {noLoad, std::optional<ComputerLoad>()}) {
        clock_ = 0;
        auto subject = gate([reading](double) { return reading; });
        EXPECT_FALSE(subject->wouldStartNow());  // never observed
        for (double at = 0; at <= 8; at += 2) {
            clock_ = at;
            subject->observe();
        }
        // Observations from 0 to 8 cover only 8 seconds of watching.
        EXPECT_FALSE(subject->wouldStartNow());
        clock_ = 10;
        subject->observe();
        EXPECT_TRUE(subject->wouldStartNow());
    }
}

TEST_F(IdleGateTest, WaitUntilIdleAnswersOnceTheComputerWasCalmForItsTime) {
    auto idle = gate([](double) { return processor(0); });
    // With calm readings the wait sleeps 2 seconds at a time until 10, the first moment a start is
    // allowed, and never reports busy.
    EXPECT_TRUE(idle->waitUntilIdle(nullptr, recordBusy()));
    EXPECT_EQ(clock_.load(), 10);
    EXPECT_TRUE(told_.empty());

    clock_ = 0;
    // Traced: at 20 the kept readings 10 to 20 average 3.0 / 6 = 0.5, still busy; at 22 they
    // average 2.4 / 6 = 0.4 and the gate turns free. The wait answers at 30, ten seconds after the
    // last busy observation at 20, and reports false just before.
    auto busyThenCalm = gate([](double at) { return processor(at < 20 ? 0.6 : 0); });
    EXPECT_TRUE(busyThenCalm->waitUntilIdle(nullptr, recordBusy()));
    EXPECT_EQ(clock_.load(), 30);
    EXPECT_EQ(told_, (std::vector<Told>{{0, true}, {30, false}}));
}

TEST_F(IdleGateTest, WaitUntilIdleEndsWhenItsTokenIsCancelled) {
    TranscriptionCancellation token;
    // Cancelling as the sleep from 6 begins means the wait sees the token only at 8. There it
    // answers false and reports the end of the busy wait.
    onSleep_ = [&](double at) {
        if (at >= 6) token.cancel();
    };
    auto subject = gate([](double) { return processor(0.9); });
    EXPECT_FALSE(subject->waitUntilIdle(&token, recordBusy()));
    EXPECT_EQ(told_, (std::vector<Told>{{0, true}, {8, false}}));

    told_.clear();
    clock_ = 0;
    // The token is already cancelled, so the calm gate answers false without ever telling busy.
    auto calm = gate([](double) { return processor(0); });
    EXPECT_FALSE(calm->waitUntilIdle(&token, recordBusy()));
    EXPECT_TRUE(told_.empty());
}

TEST_F(IdleGateTest, AJobLineHeldByAnotherProgramHoldsWaitsBackForAWindowAfterItsRelease) {
    testing::ScratchFolder folder;
    const auto line = PrivateBetaInferenceJobQueue::sharedJobLine(folder.path());
    // A child process holds the job line exclusively, as another program's running job would.
    testing::LockHoldingChild otherJob(line, true);
    // Releasing at the start of a sleep makes the release land between two of the gate's tests.
    onSleep_ = [&](double at) {
        if (at == 30) otherJob.release();
    };
    auto subject = gate([](double) { return processor(0); });
    subject->quietWhileHeld(line);
    EXPECT_TRUE(subject->waitUntilIdle(nullptr, recordBusy()));
    // Last seen held at 30; first reading at 32, a full window of watching later.
    EXPECT_EQ(clock_.load(), 42);
    EXPECT_TRUE(told_.empty());
    // No reading was taken while the other job ran.
    const auto sampled = probe_->sampledAt();
    ASSERT_FALSE(sampled.empty());
    EXPECT_EQ(sampled.front(), 32);
}

TEST_F(IdleGateTest, TheWatcherPausesAfterThirtyBusySecondsAndResumesAfterTenCalmOnes) {
    TranscriptionCancellation token;
    TranscriptionCancellation stop;
    std::vector<bool> pausedAt;
    // Stopping as the sleep from 60 begins ends the watch at 62.
    onSleep_ = [&](double at) {
        if (at >= 60) stop.cancel();
    };
    // Traced: the computer is busy from 0, so the busyComputer pause comes at 30. The gate stays
    // busy through 40, whose kept readings 30 to 40 average 0.5, turns free at 42, and resumes the
    // token at 50, ten seconds after that last busy observation.
    auto subject = gate([](double at) { return processor(at < 40 ? 0.6 : 0); });
    subject->watch(token, stop, recordBusy());
    // Busy from 0; the last busy observation at 40, the computer free again at 42.
    EXPECT_EQ(told_, (std::vector<Told>{{30, true}, {50, false}}));
    EXPECT_FALSE(token.isPaused());
    // The busy stretch paused the token only once.
    EXPECT_EQ(token.pauseCount(), 1);
    EXPECT_EQ(clock_.load(), 62);
}

TEST_F(IdleGateTest, TheWatcherLeavesNoBusyPauseBehind) {
    // A stop mark set before the watch begins: no watching at all.
    TranscriptionCancellation token;
    // The token starts paused both for the busy computer and by a person; the watch must drop only
    // the busyComputer holder.
    token.pause(Holder::busyComputer);
    token.pause(Holder::person);
    TranscriptionCancellation stopped;
    stopped.cancel();
    auto subject = gate([](double) { return processor(0.9); });
    subject->watch(token, stopped, recordBusy());
    EXPECT_EQ(token.pausedBy(), TranscriptionCancellation::PauseHolders{Holder::person});
    // A stop already cancelled ends the watch before any sample is taken.
    EXPECT_TRUE(probe_->sampledAt().empty());
    // No busy(false) either, since this watch never told true.
    EXPECT_TRUE(told_.empty());

    // A job cancelled while paused for the busy computer: the pause goes, and busy hears so.
    TranscriptionCancellation cancelled;
    TranscriptionCancellation stop;
    onSleep_ = [&](double at) {
        // The job is cancelled during its busy pause, as the sleep from 34 begins. At 36 the watch
        // ends, lifts the pause and reports false.
        if (at >= 34) cancelled.cancel();
    };
    clock_ = 0;
    auto busy = gate([](double) { return processor(0.9); });
    busy->watch(cancelled, stop, recordBusy());
    EXPECT_EQ(told_, (std::vector<Told>{{30, true}, {36, false}}));
    EXPECT_FALSE(cancelled.isPaused());
}

// A probe of the real sampling thread: counts its samples and lets the test await them.
class CountingProbe final : public ComputerBusyProbe {
  public:
    // Counts under the lock and notifies after leaving it; the answer is always calm.
    std::optional<ComputerLoad> sample() override {
        {
            std::lock_guard guard(lock_);
            ++samples_;
        }
        sampled_.notify_all();
        return processor(0);
    }
    bool awaitSamples(int count) {
        std::unique_lock guard(lock_);
        return sampled_.wait_for(guard, hangBound, [&] { return samples_ >= count; });
    }

  private:
    std::mutex lock_;
    std::condition_variable sampled_;
    int samples_ = 0;
};

TEST(ComputerIdleGateTimerTest, TheSamplingThreadRepeatsAndHoldsTheGateOnlyWeakly) {
    auto probe = std::make_shared<CountingProbe>();
    auto gate = std::make_shared<ComputerIdleGate>(probe, ComputerBusyRule::decided(), 0.01);
    gate->keepWatching();
    // The second call finds the thread running and starts none.
    gate->keepWatching();
    // Three samples show that the thread repeats, not that it observed once.
    EXPECT_TRUE(probe->awaitSamples(3));
    std::weak_ptr<ComputerIdleGate> watched = gate;
    // This pointer is the gate's last owner, so dropping it must free the gate.
    gate.reset();
    // The thread holds the gate only while it observes.
    const auto bound = std::chrono::steady_clock::now() + hangBound;
    // Polls with a bound, so a thread that keeps the gate alive fails the expectation instead of
    // hanging.
    while (!watched.expired() && std::chrono::steady_clock::now() < bound) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace kavri::computeridlegatetest
