/*
 * Table-driven cases feed literal stat texts to computerIn and processIn and compare the parsed
 * counts, or their absence. The file readers are then checked against this machine's /proc, and
 * processGone against a scratch fixture. The last case builds thermal_zoneN folders with temp and
 * trip_point files and checks ThermalZones::hot on each layout.
 */
#include "platform/system/ProcessorTime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/system/ThermalZones.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::processortimetest {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

// Creates missing parent folders first, so a fixture file may name a folder that does not exist
// yet.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ProcessorTimeTest, ComputerTicksFromTheAggregateCpuLine) {
    using Computer = ProcessorTime::Computer;
    struct Row {
        std::string stat;
        std::optional<Computer> ticks;
    };
    // First row: busy = 10+20+30+6+7+8 = 81 and total = 81+400+50 = 531; guest counts and
    // per-processor lines are ignored. A maximum user count plus an idle of 1 wraps total to 0.
    // These give none: a count past 2^64-1, a sign, a letter, fewer than eight counts, or a line
    // not starting exactly with "cpu ".
    const Row rows[] = {
        // user nice system idle iowait irq softirq steal guest guest_nice
        {"cpu  10 20 30 400 50 6 7 8 90 100\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1\n",
         Computer{.busy = 81, .total = 531}},
        {"intr 5\ncpu 1 1 1 1 1 1 1 1\n", Computer{.busy = 6, .total = 8}},
        {"cpu  18446744073709551615 0 0 1 0 0 0 0 0 0\n",
         Computer{.busy = 18446744073709551615u, .total = 0}},  // wraps, as counters do
        {"cpu  1 2 3 4 5 6 7\n", std::nullopt},                 // too few counts
        {"cpu  1 2 3 4 5 6 7 x\n", std::nullopt},
        {"cpu  1 2 3 -4 5 6 7 8\n", std::nullopt},
        {"cpu  1 2 3 4 5 6 7 18446744073709551616\n", std::nullopt},
        {"cpu0 1 2 3 4 5 6 7 8\n", std::nullopt},
        {" cpu 1 2 3 4 5 6 7 8\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ProcessorTime::computerIn(row.stat), row.ticks) << row.stat;
}

TEST(ProcessorTimeTest, ProcessTimesCountFieldsFromTheLastParenthesis) {
    using Process = ProcessorTime::Process;
    // After the ")" and its blank, the state S is field 0 and 1 to 10 follow, so 11, 12, 13 and 14
    // land in utime, stime, cutime and cstime.
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18\n";
    struct Row {
        std::string stat;
        std::optional<Process> times;
    };
    const Process expected{.user = 11, .system = 12, .childrenUser = 13, .childrenSystem = 14};
    // Only the last ")" decides where the fields start, so names holding ") " or a newline parse
    // alike. A text ending right after the fourth time is accepted. These give none: a missing
    // time, a sign, a doubled blank (an empty piece), no blank after ")", or no ")" at all.
    const Row rows[] = {
        {"42 (whisper-cli)" + tail, expected},
        {"42 (a) S 9 (b) (c)" + tail, expected},  // a program name may hold ") " itself
        {"42 (\n)" + tail, expected},
        {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14", expected},  // the fields end the text
        {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13", std::nullopt},
        {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 -12 13 14 15", std::nullopt},
        {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11  12 13 14 15", std::nullopt},
        {"42 (x)S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", std::nullopt},
        {"42 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ProcessorTime::processIn(row.stat), row.times) << row.stat;
}

// Runs against the live /proc, so it checks only plausible shapes: busy no larger than total, and
// positive tick and processor counts.
TEST(ProcessorTimeTest, ReadsThisComputerAndThisProcess) {
    const auto ticks = ProcessorTime::computer("/proc");
    ASSERT_TRUE(ticks.has_value());
    EXPECT_GT(ticks->total, 0u);
    EXPECT_LE(ticks->busy, ticks->total);
    EXPECT_TRUE(ProcessorTime::process("/proc", "self").has_value());
    EXPECT_TRUE(ProcessorTime::process("/proc", std::to_string(::getpid())).has_value());
    EXPECT_GT(ProcessorTime::ticksPerSecond(), 0);
    EXPECT_GT(ProcessorTime::onlineProcessors(), 0);
}

// A stat file that fails to parse still leaves its folder in place, so that process is not gone; a
// number with no folder is.
TEST(ProcessorTimeTest, AProcessIsGoneOnlyWhenItsFolderIsMissing) {
    ScratchFolder proc;
    put(proc / "7" / "stat", "broken");
    EXPECT_EQ(ProcessorTime::process(proc.path(), "7"), std::nullopt);
    EXPECT_FALSE(ProcessorTime::processGone(proc.path(), "7"));
    EXPECT_EQ(ProcessorTime::process(proc.path(), "8"), std::nullopt);
    EXPECT_TRUE(ProcessorTime::processGone(proc.path(), "8"));
}

TEST(ThermalZonesTest, HotAtOrAboveTheLowestThrottlingTripPoint) {
    struct Zone {
        std::string temp;                                        // empty: no temp file
        std::vector<std::pair<std::string, std::string>> trips;  // type, temperature
    };
    struct Row {
        const char* what;
        std::vector<Zone> zones;
        bool hot;
    };
    const Row rows[] = {
        {"no zones", {}, false},
        {"below every trip", {{"60000\n", {{"passive", "80000"}, {"critical", "100000"}}}}, false},
        {"at the passive trip",
         {{"80000\n", {{"critical", "100000"}, {"passive", "80000"}}}},
         true},
        {"above a hot trip", {{"91000", {{"hot", "90000"}}}}, true},
        {"only active trips", {{"99000", {{"active", "50000"}}}}, false},
        {"no trip points", {{"99000", {}}}, false},
        {"one hot zone of two",
         {{"40000", {{"passive", "80000"}}}, {"85000", {{"critical", "84000"}}}},
         true},
        {"unset trip points below absolute zero",
         {{"45000", {{"passive", "-274000"}, {"passive", "-273150"}}}},
         false},
        {"an unreadable temperature", {{"", {{"passive", "1"}}}}, false},
        {"a malformed trip temperature", {{"45000", {{"passive", "cold"}}}}, false},
    };
    // Each row gets a fresh root. A zone with an empty temp string gets no temp file, and every
    // trip type and temperature is written with a trailing newline.
    for (const auto& row : rows) {
        ScratchFolder root;
        for (std::size_t z = 0; z < row.zones.size(); ++z) {
            const fs::path zone = root / ("thermal_zone" + std::to_string(z));
            fs::create_directories(zone);
            if (!row.zones[z].temp.empty()) put(zone / "temp", row.zones[z].temp);
            for (std::size_t t = 0; t < row.zones[z].trips.size(); ++t) {
                const std::string trip = "trip_point_" + std::to_string(t);
                put(zone / (trip + "_type"), row.zones[z].trips[t].first + "\n");
                put(zone / (trip + "_temp"), row.zones[z].trips[t].second + "\n");
            }
        }
        // A folder that is not a zone, holding a high temp; the expected results show it must not
        // make the root hot.
        put(root / "cooling_device0" / "temp", "999999");  // not a zone
        EXPECT_EQ(ThermalZones::hot(root.path()), row.hot) << row.what;
    }
    ScratchFolder empty;
    EXPECT_FALSE(ThermalZones::hot(empty / "missing"));
}

}  // namespace
}  // namespace kavri::processortimetest
