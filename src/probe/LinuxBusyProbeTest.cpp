/*
 * Tests the busy probe against a fixture /proc and thermal folder. The clock only moves when the
 * test moves it, there are two processors, and there are 100 ticks a second. Each test takes a
 * baseline sample, rewrites the computer's and processes' stat files, advances the clock one
 * second, and checks the share. The tests cover skipped and failing readings, baselines forgotten
 * after failures, engines counted once, the clamping of the share, and heat from a trip point.
 */
#include "probe/LinuxBusyProbe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "inference/runtime/RuntimeChildren.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

// A fixture /proc and thermal folder, a clock the test moves, two processors and 100 ticks a
// second.
class LinuxBusyProbeTest : public ::testing::Test {
  protected:
    // Baseline: 1000 busy of 4000 ticks, and no ticks yet for this process.
    LinuxBusyProbeTest() {
        fs::create_directories(thermal());
        setComputer(1000, 4000);
        setProcess("self", 0, 0);
    }

    fs::path proc() const { return scratch / "proc"; }
    fs::path thermal() const { return scratch / "thermal"; }

    static void put(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // busy of total ticks: user carries the busy ticks, idle the rest.
    void setComputer(std::uint64_t busy, std::uint64_t total) {
        // The cpu line's fourth number is idle. With user set to busy and idle to total − busy,
        // and every other field 0, busy and total are the given values.
        put(proc() / "stat", "cpu  " + std::to_string(busy) + " 0 0 " +
                                 std::to_string(total - busy) + " 0 0 0 0 0 0\ncpu0 0 0 0 0\n");
    }
    // A process's user, system and waited-for children's ticks.
    void setProcess(const std::string& name, std::uint64_t user, std::uint64_t children) {
        // The name holds a space and nested parentheses. In the standard /proc stat field order,
        // user is field 14, system 15, and waited-for children's user 16; the test fills 14 and
        // 16.
        put(proc() / name / "stat", "1 (engine (x)) S 1 1 1 0 -1 0 0 0 0 0 " +
                                        std::to_string(user) + " 0 " + std::to_string(children) +
                                        " 0 20 0 1 0\n");
    }

    // No engines by default. The clock is the fixture's now, with 2 processors and 100 ticks a
    // second, so every one-second step offers 2 processor-seconds (200 ticks).
    LinuxBusyProbe probe(LinuxBusyProbe::Engines engines = [] {
        return std::vector<ProcessID>{};
    }) {
        return LinuxBusyProbe(std::move(engines),
                              LinuxBusyProbe::Sources{.proc = proc(),
                                                      .thermal = thermal(),
                                                      .uptimeNanoseconds = [this] { return now; },
                                                      .processors = [] { return 2L; },
                                                      .ticksPerSecond = [] { return 100L; }});
    }
    // One second later, busy of total ticks and own user ticks (self).
    std::optional<ComputerLoad> after(LinuxBusyProbe& probe, std::uint64_t busy,
                                      std::uint64_t total, std::uint64_t own) {
        now += 1'000'000'000;
        setComputer(busy, total);
        setProcess("self", own, 0);
        return probe.sample();
    }

    ScratchFolder scratch;
    std::uint64_t now = 5'000'000'000;
};

TEST_F(LinuxBusyProbeTest, TheFirstSampleOnlySetsTheBaseline) {
    auto busy = probe();
    EXPECT_EQ(busy.sample(), std::nullopt);
    // 600 of 1000 ticks busy; this program used 0.5 s of 2 processor-seconds.
    const auto load = after(busy, 1600, 5000, 50);
    ASSERT_TRUE(load.has_value());
    EXPECT_DOUBLE_EQ(load->otherProcessor, 0.35);
    EXPECT_EQ(load->otherGraphics, std::nullopt);
    EXPECT_FALSE(load->hot);
}

TEST_F(LinuxBusyProbeTest, NoTicksAnswersNothingAndTheNextIsMeasuredAgainstIt) {
    auto busy = probe();
    EXPECT_EQ(busy.sample(), std::nullopt);
    // The total stays at 4000, so no answer. The reading still becomes the new previous one.
    EXPECT_EQ(after(busy, 1000, 4000, 0), std::nullopt);
    // Measured against the second sample: 500 of 1000 ticks, 20 own ticks of 200.
    const auto load = after(busy, 1500, 5000, 20);
    ASSERT_TRUE(load.has_value());
    EXPECT_DOUBLE_EQ(load->otherProcessor, 0.4);
    // No time passed since: nothing.
    setComputer(1600, 5100);
    // The ticks grew but the clock did not, so no answer.
    EXPECT_EQ(busy.sample(), std::nullopt);
}

TEST_F(LinuxBusyProbeTest, EnginesCountOnceAndOnlyWhenTheyAreOtherRunningPrograms) {
    const ProcessID own = ::getpid();
    setProcess("101", 0, 0);
    setProcess(std::to_string(own), 100000, 0);  // would swamp the load if counted again
    // 101 counts once. 0 and −5 are skipped, and so is this process, whose own folder holds 100000
    // ticks. 999 has no folder in the fixture, so it is treated as gone and skipped.
    auto busy = probe([own] { return std::vector<ProcessID>{101, 101, 0, -5, own, 999}; });
    EXPECT_EQ(busy.sample(), std::nullopt);
    setProcess("101", 40, 500);  // an engine's own children are not this program's
    // 800 of 1000 ticks busy; 40 engine ticks + 20 own ticks of 200.
    const auto load = after(busy, 1800, 5000, 20);
    ASSERT_TRUE(load.has_value());
    EXPECT_DOUBLE_EQ(load->otherProcessor, 0.5);
}

TEST_F(LinuxBusyProbeTest, AnUnreadableEngineFailsTheSampleAndForgetsTheBaseline) {
    std::vector<ProcessID> engines{202};
    // A cut-off stat file: the engine's folder exists, so it is not treated as gone and the sample
    // fails.
    put(proc() / "202" / "stat", "202 (half");
    auto busy = probe([&engines] { return engines; });
    EXPECT_EQ(busy.sample(), std::nullopt);
    EXPECT_EQ(after(busy, 1600, 5000, 0), std::nullopt);
    engines.clear();
    // The failed sample cleared the baseline, so this good reading only sets a new one.
    EXPECT_EQ(after(busy, 1700, 6000, 0), std::nullopt);  // a new baseline
    EXPECT_TRUE(after(busy, 1800, 7000, 0).has_value());
    // A missing computer count fails too.
    fs::remove(proc() / "stat");
    EXPECT_EQ(busy.sample(), std::nullopt);
    // The failure above cleared the baseline, so this readable sample still answers none.
    EXPECT_EQ(after(busy, 1900, 8000, 0), std::nullopt);
}

TEST_F(LinuxBusyProbeTest, AFailingEngineListFailsTheSample) {
    bool fail = false;
    auto busy = probe([&fail]() -> std::vector<ProcessID> {
        if (fail) throw std::runtime_error("no list");
        return {};
    });
    EXPECT_EQ(busy.sample(), std::nullopt);
    fail = true;
    // The thrown list error is caught inside sample, which answers none and drops the baseline;
    // the next sample therefore answers none as well.
    EXPECT_EQ(after(busy, 1600, 5000, 0), std::nullopt);
    fail = false;
    EXPECT_EQ(after(busy, 1700, 6000, 0), std::nullopt);
}

TEST_F(LinuxBusyProbeTest, TheShareStaysFrom0To1) {
    struct Row {
        const char* what;
        std::uint64_t busy, total, own;
        long processors;
        double share;
    };
    // Worked cases. 0.1 busy − 1.5 s/2 s is negative, giving 0. 2000/1000 busy is clamped to 1. A
    // fall of 100 busy ticks gives −0.1, so 0. Own time falling from 10 to 0 counts as none,
    // giving 0.6. 0/0 is NaN, giving 0.
    const Row rows[] = {
        {"this program used more than the busy ticks", 1100, 5000, 150, 2, 0.0},
        {"busy beyond the total", 3000, 5000, 0, 2, 1.0},
        {"busy count fell as a processor went offline", 900, 5000, 0, 2, 0.0},
        {"own time went down", 1600, 5000, 0, 2, 0.6},
        {"no processors and no own time: not a number", 1000, 5000, 0, 0, 0.0},
    };
    for (const auto& row : rows) {
        setComputer(1000, 4000);
        setProcess("self", 10, 0);
        now = 5'000'000'000;
        auto busy =
            LinuxBusyProbe([] { return std::vector<ProcessID>{}; },
                           LinuxBusyProbe::Sources{.proc = proc(),
                                                   .thermal = thermal(),
                                                   .uptimeNanoseconds = [this] { return now; },
                                                   .processors = [&row] { return row.processors; },
                                                   .ticksPerSecond = [] { return 100L; }});
        EXPECT_EQ(busy.sample(), std::nullopt);
        // The baseline has 10 own ticks. An own value of 0 makes the counter fall to 0; any other
        // value raises it by that amount.
        const auto load = after(busy, row.busy, row.total, row.own == 0 ? 0 : 10 + row.own);
        ASSERT_TRUE(load.has_value()) << row.what;
        EXPECT_DOUBLE_EQ(load->otherProcessor, row.share) << row.what;
    }
}

TEST_F(LinuxBusyProbeTest, HotFromTheThermalZones) {
    // Millidegrees: 95000 is above the passive trip point at 90000, so the computer is hot. The
    // 70000 written later is below it.
    put(thermal() / "thermal_zone0" / "temp", "95000\n");
    put(thermal() / "thermal_zone0" / "trip_point_0_type", "passive\n");
    put(thermal() / "thermal_zone0" / "trip_point_0_temp", "90000\n");
    auto busy = probe();
    EXPECT_EQ(busy.sample(), std::nullopt);
    const auto hot = after(busy, 1600, 5000, 0);
    ASSERT_TRUE(hot.has_value());
    EXPECT_TRUE(hot->hot);
    put(thermal() / "thermal_zone0" / "temp", "70000\n");
    const auto cool = after(busy, 1700, 6000, 0);
    ASSERT_TRUE(cool.has_value());
    EXPECT_FALSE(cool->hot);
}

// Runs on the real /proc. The test spins until the computer's tick count moves, for up to 30
// seconds, because a sample without new ticks answers none.
TEST(LinuxBusyProbeLiveTest, SamplesThisComputer) {
    LinuxBusyProbe probe([] { return std::vector<ProcessID>{}; });
    EXPECT_EQ(probe.sample(), std::nullopt);
    // Work until the computer's tick count moves, then the probe answers a load.
    std::optional<ComputerLoad> load;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // volatile keeps the busy loop from being optimized away.
    volatile std::uint64_t spin = 0;
    while (!load && std::chrono::steady_clock::now() < giveUp) {
        for (int i = 0; i < 1'000'000; ++i) spin = spin + 1;
        load = probe.sample();
    }
    ASSERT_TRUE(load.has_value());
    EXPECT_GE(load->otherProcessor, 0.0);
    EXPECT_LE(load->otherProcessor, 1.0);
}

}  // namespace
}  // namespace kavri

namespace kavri {
namespace {

// The function is taken before 4242 is added and still sees it, because it asks the shared record
// on each call.
TEST(LinuxBusyProbeLiveTest, DefaultEnginesAreTheRecordOfRunningEngines) {
    auto& children = RuntimeChildren::shared();
    const auto engines = LinuxBusyProbe::runningEngines();
    children.add(4242, "/opt/kavri/whisper-cli");
    const auto pids = engines();
    EXPECT_EQ(pids, children.pids());
    EXPECT_NE(std::find(pids.begin(), pids.end(), 4242), pids.end());
    children.remove(4242);
    EXPECT_EQ(engines(), children.pids());
}

}  // namespace
}  // namespace kavri
