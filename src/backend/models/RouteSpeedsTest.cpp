/*
 * Tests for RouteSpeeds against real files in a scratch state folder. A table checks which kept
 * runs decided turns into a measured factor. File tests check which runs record keeps, how it
 * rounds and trims, that damaged files read as no runs, how read joins the accelerator file, and
 * what happens while another process holds the lock, when the lock path is unusable, and when the
 * folder is missing. A last table checks speed, baselineSpeed and isDemoted for entries with and
 * without a device or routing.
 */
#include "backend/models/RouteSpeeds.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/testing/CapturedLog.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::routespeedstest {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::ScratchFolder;

const ModelCatalog::Entry& catalogEntry(std::string_view id) {
    const auto* found = ModelCatalog::entry(id);
    // Throws so that a missing catalog entry fails the test instead of dereferencing null.
    if (found == nullptr) throw std::logic_error("no such catalog entry");
    return *found;
}

void put(const fs::path& path, const std::string& text) {
    // Binary mode, so the bytes are written exactly as given.
    std::ofstream(path, std::ios::binary) << text;
}

std::optional<std::string> contents(const fs::path& path) {
    // Reads at most 1 MiB; a longer file reads as nothing.
    return WholeFile::read(path, 1 << 20, WholeFile::Longer::refuse);
}

TEST(RouteSpeedsTest, DecidedKeepsTheBestOfTheNewestThreeRunsUnlessOneRunIsSlow) {
    struct Row {
        std::vector<double> runs;
        std::optional<double> measured;
    };
    // {3.0} alone is dropped, while {3.0, 3.5} keeps 3.5 because two runs were taken. In the last
    // row, the oldest run, 9.0, has fallen out of the newest three, so the slow 2.0 is kept.
    const Row rows[] = {
        {{}, std::nullopt},
        {{3.0}, std::nullopt},
        {{3.0, 3.5}, 3.5},
        {{3.0, 5.0}, 5.0},
        {{5.0}, 5.0},
        {{4.0}, 4.0},
        {{3.5, 9.0, 2.0, 2.5}, 9.0},
        {{9.0, 1.0, 1.5, 2.0}, 2.0},
    };
    for (const auto& row : rows) {
        const auto measured = RouteSpeeds::decided({{"route", {{"cuda", row.runs}}}});
        const auto found = measured.contains("route")
                               ? std::optional(measured.at("route").at("cuda"))
                               : std::nullopt;
        EXPECT_EQ(found, row.measured) << ::testing::PrintToString(row.runs);
    }
}

class RouteSpeedsFileTest : public ::testing::Test {
  protected:
    // Every test keeps its log lines.
    CapturedLog log;
    fs::path file() const { return state / "route-speeds.json"; }
    RouteSpeeds::Runs runs() const {
        const auto bytes = contents(file());
        return bytes ? RouteSpeeds::runsIn(*bytes) : RouteSpeeds::Runs{};
    }
    // Every run from this helper goes to the same route. Only the device varies.
    void record(double audio, double work, const std::string& device = "cuda") {
        RouteSpeeds::record("local:qernod91/vede-v0.2", device, audio, work, state.path());
    }

    ScratchFolder state;
};

TEST_F(RouteSpeedsFileTest, KeepsOneDecimalFactorsOfLongEnoughRecordings) {
    // Each of these is rejected before any file is made: too little audio, zero or negative work,
    // and NaN on either side.
    record(59.9, 1);
    record(600, 0);
    record(600, -1);
    record(std::nan(""), 1);
    record(600, std::nan(""));
    EXPECT_FALSE(fs::exists(file()));

    record(600, 97);
    // The compact text escapes the slash in the route key and orders "runs" before "schema".
    EXPECT_EQ(
        contents(file()),
        R"({"runs":{"local:qernod91\/vede-v0.2":{"cuda":[6.2]}},"schema":"kavri.route-speeds.v2"})");
    // 60/8 is 7.5 on cpu, 120/20 is 6.0 and 300/10 is 30.0, all appended to cuda in arrival order.
    record(60, 8, "cpu");
    record(120, 20);
    record(300, 10);
    EXPECT_EQ(runs(), (RouteSpeeds::Runs{{"local:qernod91/vede-v0.2",
                                          {{"cuda", {6.2, 6.0, 30.0}}, {"cpu", {7.5}}}}}));
    // 100/40 is 2.5, so 6.2 falls out.
    record(100, 40);  // a fourth run drops the oldest
    EXPECT_EQ(runs().at("local:qernod91/vede-v0.2").at("cuda"),
              (std::vector<double>{6.0, 30.0, 2.5}));
}

TEST_F(RouteSpeedsFileTest, ADamagedFileReadsAsNoRunsAndIsReplacedByTheNextRun) {
    // In order: a wrong schema, a string among the numbers, a number instead of a list, a list
    // instead of a device object, a number too large to be finite, a boolean, and text that is not
    // JSON.
    const std::string damaged[] = {
        R"({"runs":{"r":{"cuda":[5.0]}},"schema":"kavri.route-speeds.v1"})",
        R"({"runs":{"r":{"cuda":[5.0,"6.0"]}},"schema":"kavri.route-speeds.v2"})",
        R"({"runs":{"r":{"cuda":5.0}},"schema":"kavri.route-speeds.v2"})",
        R"({"runs":{"r":[5.0]},"schema":"kavri.route-speeds.v2"})",
        R"({"runs":{"r":{"cuda":[1e999]}},"schema":"kavri.route-speeds.v2"})",
        R"({"runs":{"r":{"cuda":[true]}},"schema":"kavri.route-speeds.v2"})",
        "not json",
    };
    for (const auto& text : damaged) {
        put(file(), text);
        EXPECT_TRUE(RouteSpeeds::read(state.path()).measured.empty()) << text;
        record(600, 100);
        // The old route "r" is gone, because the replacement keeps only the new run.
        EXPECT_EQ(runs(), (RouteSpeeds::Runs{{"local:qernod91/vede-v0.2", {{"cuda", {6.0}}}}}))
            << text;
    }
}

TEST_F(RouteSpeedsFileTest, ReadJoinsTheKeptEnginesBaselinesAndDecidedRuns) {
    put(state / "accelerators.json",
        R"({"schema":"kavri.accelerator-selection.v3","choices":{"whisper.cpp":{"backend":"cuda"}},)"
        R"("routeBaselines":{"local:qernod91/whisper-small-danish":3.0}})");
    put(file(),
        R"({"runs":{"local:qernod91/vede-v0.2":{"cuda":[3.0,3.5],"cpu":[2.0]}},"schema":"kavri.route-speeds.v2"})");
    // cuda's two runs keep their best, 3.5, while cpu's single slow run is dropped. The engine
    // without a kept choice gets "cpu".
    const RouteSpeeds expected{
        .devices = {{"sherpa-onnx", "cpu"}, {"whisper.cpp", "cuda"}},
        .measured = {{"local:qernod91/vede-v0.2", {{"cuda", 3.5}}}},
        .baselines = {{"local:qernod91/whisper-small-danish", 3.0}},
    };
    EXPECT_EQ(RouteSpeeds::read(state.path()), expected);
}

TEST_F(RouteSpeedsFileTest, EnginesWithoutAKeptChoiceRunOnTheProcessor) {
    const RouteSpeeds::Devices processor{{"sherpa-onnx", "cpu"}, {"whisper.cpp", "cpu"}};
    EXPECT_EQ(RouteSpeeds::read(state.path()).devices, processor);
    // An accelerator file with no choices leaves every engine on the processor, just as no file
    // does.
    put(state / "accelerators.json", R"({"schema":"kavri.accelerator-selection.v2"})");
    EXPECT_EQ(RouteSpeeds::read(state.path()).devices, processor);

    // A run on the processor is then measured for the route, with no baseline to stand in.
    record(600, 100, "cpu");
    const auto speeds = RouteSpeeds::read(state.path());
    EXPECT_EQ(speeds.speed(catalogEntry("local:qernod91/vede-v0.2")),
              (RouteSpeeds::Speed{6.0, "cpu", true}));
    EXPECT_TRUE(speeds.baselines.empty());
}

TEST_F(RouteSpeedsFileTest, WritesWithoutTheLockAfterTheWaitWhileAnotherProgramHoldsIt) {
    int locked[2];
    int release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    const fs::path lockFile = state / "route-speeds.lock";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child takes the lock with flock, reports through the locked pipe, and waits until the
    // parent closes its end of release, when read returns 0. Its exit frees the lock.
    if (child == 0) {
        ::close(release[1]);
        ::close(locked[0]);
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
        char byte = 1;
        if (::write(locked[1], &byte, 1) != 1) ::_exit(2);
        while (::read(release[0], &byte, 1) < 0) {
        }
        ::_exit(0);
    }
    ::close(release[0]);
    ::close(locked[1]);
    char byte = 0;
    // Waiting for the child's byte ensures the lock is held before record starts trying.
    ASSERT_EQ(::read(locked[0], &byte, 1), 1);

    // A 200 ms wait keeps the test short. record still writes after it, without the lock.
    RouteSpeeds::record("r", "cuda", 600, 100, state.path(), std::chrono::milliseconds(200));
    EXPECT_EQ(runs(), (RouteSpeeds::Runs{{"r", {{"cuda", {6.0}}}}}));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"inference: the route speeds stayed locked for 5 s; written "
                                       "without the lock"});

    ::close(release[1]);
    ::close(locked[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // With the lock free again the run is kept at once and nothing is logged.
    log.clear();
    // 600/50 is 12.0, appended after the earlier 6.0.
    RouteSpeeds::record("r", "cuda", 600, 50, state.path());
    EXPECT_EQ(runs(), (RouteSpeeds::Runs{{"r", {{"cuda", {6.0, 12.0}}}}}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RouteSpeedsFileTest, ALockThatCannotBeTakenIsSkippedWithAWarning) {
    // A directory at the lock's path makes taking the lock fail outright rather than stay busy, so
    // record logs once and writes without waiting.
    fs::create_directory(state / "route-speeds.lock");
    RouteSpeeds::record("r", "cuda", 600, 100, state.path());
    EXPECT_EQ(runs(), (RouteSpeeds::Runs{{"r", {{"cuda", {6.0}}}}}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("inference: the route speeds' lock could not be taken: ", 0), 0u)
        << lines[0];
}

TEST_F(RouteSpeedsFileTest, ARunThatCannotBeWrittenIsLostWithAWarning) {
    ScratchFolder scratch;
    RouteSpeeds::record("r", "cuda", 600, 100, scratch / "missing");
    EXPECT_FALSE(fs::exists(scratch / "missing"));
    // Neither the lock nor the file can be made in a missing folder.
    const auto lines = log.lines();
    // The first warning is for the lock and the second for the write.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("inference: a route speed could not be kept: ", 0), 0u) << lines[1];
}

TEST(RouteSpeedsTest, SpeedIsTheMeasuredFactorOnTheEnginesDeviceElseTheBaseline) {
    const auto& vede = catalogEntry(ModelCatalog::vedeBackendID);               // whisper.cpp
    const auto& parakeet = catalogEntry(ModelCatalog::parakeetV2BackendID);     // sherpa-onnx
    const auto& identifier = catalogEntry(ModelCatalog::languageIdentifierID);  // no routing
    using Speed = RouteSpeeds::Speed;
    struct Row {
        const char* what;
        RouteSpeeds speeds;
        std::optional<Speed> speed;
        std::optional<double> baseline;
        bool demoted;
    };
    const std::string route(ModelCatalog::vedeBackendID);
    // In the first row, 3.5 is measured on the engine's device and is below the least speed, so
    // the entry is demoted. In the second, the metal measurement does not match the engine's cpu,
    // so the baseline 3.0 stands and does not demote. In the fourth, only another engine has a
    // device, so the measurement and baseline for this route are both unreachable.
    const Row rows[] = {
        {"measured on the engine's device",
         {{{"whisper.cpp", "metal"}}, {{route, {{"metal", 3.5}}}}, {{route, 9.0}}},
         Speed{3.5, "metal", true},
         9.0,
         true},
        {"measured on another device: the baseline",
         {{{"whisper.cpp", "cpu"}}, {{route, {{"metal", 3.5}}}}, {{route, 3.0}}},
         Speed{3.0, "cpu", false},
         3.0,
         false},
        {"measured fast",
         {{{"whisper.cpp", "cuda"}}, {{route, {{"cuda", 4.0}}}}, {}},
         Speed{4.0, "cuda", true},
         std::nullopt,
         false},
        {"no device for the engine",
         {{{"sherpa-onnx", "cuda"}}, {{route, {{"cuda", 2.0}}}}, {{route, 2.0}}},
         std::nullopt,
         std::nullopt,
         false},
        {"neither factor known",
         {{{"whisper.cpp", "cuda"}}, {}, {}},
         std::nullopt,
         std::nullopt,
         false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.speeds.speed(vede), row.speed) << row.what;
        EXPECT_EQ(row.speeds.baselineSpeed(vede), row.baseline) << row.what;
        EXPECT_EQ(row.speeds.isDemoted(vede), row.demoted) << row.what;
        // No row gives this entry a device together with a factor, so it never has a speed. The
        // entry without routing never does either.
        EXPECT_EQ(row.speeds.speed(parakeet), std::nullopt) << row.what;
        EXPECT_EQ(row.speeds.speed(identifier), std::nullopt) << row.what;
    }
    EXPECT_EQ(RouteSpeeds::none, RouteSpeeds{});
    EXPECT_EQ(RouteReason::rawValue(RouteReason::Kind::score), "score");
    EXPECT_EQ(RouteReason::rawValue(RouteReason::Kind::slow), "slow");
}

}  // namespace
}  // namespace kavri::routespeedstest
