/*
 * Tests that reads accepts exactly the documented file shapes and that current answers a usable
 * file unchanged without probing. They also check that it rescores when asked, when the file is
 * unusable and when it is missing, and that a failed write throws. The encoded byte layout is
 * checked too. CountingKeeper gives a keeper facts and clock callables that count their calls and
 * return fixed values, so each test can check how often the hardware and time were asked.
 */
#include "inference/score/ComputerScoreKeeper.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/errors/SystemError.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

constexpr std::uint64_t gibibyte = 1024ULL * 1024 * 1024;

// A file reads accepts, even though its score is not the sum of its parts. Most cases in
// JudgesKeptFiles are one patch away from it.
const char* const usable =
    R"({"checkedAt":"2024-05-01T10:00:00.000Z","cpu":{"cores":8,"maximum":15,"points":12},)"
    R"("disk":{"freeBytes":100,"maximum":10,"points":5},"gpu":{"maximum":50,"points":30},)"
    R"("memory":{"bytes":17179869184,"maximum":25,"points":20},"npus":[],"score":67,"tier":"good"})";

// Reads in binary so the comparison with the returned bytes is exact.
std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The usable file with one change: a JSON merge patch (null removes a key).
std::string changed(const char* patch) {
    // The merge patch recurses into objects, so {"memory":{"bytes":null}} drops only that one key
    // and keeps the rest of "memory".
    Json kept = Json::parse(usable);
    kept.merge_patch(Json::parse(patch));
    return kept.dump();
}

ComputeDevice card(ComputeBackend backend, ComputeDeviceKind kind, const std::string& name) {
    return ComputeDevice(backend, kind, name, "pci:1", std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, 16 * gibibyte, 0, std::nullopt);
}

// Memory, cores, AVX2 and one NPU are fixed; only the devices and the free disk vary between
// tests.
ComputerFacts factsWith(std::vector<ComputeDevice> devices, std::int64_t freeDiskBytes) {
    ComputerFacts facts;
    facts.devices = std::move(devices);
    facts.memoryBytes = 16 * gibibyte;
    facts.physicalCores = 8;
    facts.avx2 = true;
    facts.freeDiskBytes = freeDiskBytes;
    facts.npus = {"Ryzen AI"};
    return facts;
}

std::chrono::system_clock::time_point atMilliseconds(std::int64_t count) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(count));
}

// A keeper whose facts and clock count their calls.
struct CountingKeeper {
    // The callables capture this, so a CountingKeeper must not be copied or moved once built, or
    // they would count into the old object.
    explicit CountingKeeper(const fs::path& state,
                            ComputerFacts facts = factsWith({}, 50 * 1'000'000'000LL))
        : keeper(
              state,
              [this, facts] {
                  ++factsCalls;
                  return facts;
              },
              [this] {
                  ++clockCalls;
                  // The fixed time ends in 123 milliseconds, which is why checkedAt ends in
                  // ".123Z" in the written file.
                  return atMilliseconds(1'714'557'600'123);
              }) {}
    int factsCalls = 0;
    int clockCalls = 0;
    ComputerScoreKeeper keeper;
};

// The cases cover whole-number edges, exact tier spelling, the millisecond time form, non-negative
// facts and maximum ≥ points. Extra or missing "npus" is also covered.
TEST(ComputerScoreKeeperTest, JudgesKeptFiles) {
    const struct {
        std::string file;
        bool usable;
    } cases[] = {
        {usable, true},
        {changed(R"({"score":100})"), true},
        {changed(R"({"score":0})"), true},
        {changed(R"({"score":72.0})"), true},
        {changed(R"({"score":101})"), false},
        {changed(R"({"score":-1})"), false},
        {changed(R"({"score":72.5})"), false},
        {changed(R"({"score":true})"), false},
        {changed(R"({"score":"67"})"), false},
        {changed(R"({"score":1e300})"), false},
        {changed(R"({"score":null})"), false},
        {changed(R"({"tier":"excellent","score":10})"), true},  // the tier need not agree
        {changed(R"({"tier":"notRecommended"})"), true},
        {changed(R"({"tier":"Good"})"), false},
        {changed(R"({"tier":null})"), false},
        {changed(R"({"checkedAt":"2024-05-01T10:00:00Z"})"), false},
        {changed(R"({"checkedAt":1714557600})"), false},
        {changed(R"({"memory":{"bytes":null}})"), false},
        {changed(R"({"memory":{"bytes":-1}})"), false},
        {changed(R"({"cpu":{"cores":null}})"), false},
        {changed(R"({"disk":{"freeBytes":-1}})"), false},
        {changed(R"({"disk":{"freeBytes":0}})"), true},
        {changed(R"({"gpu":{"name":"RTX 4090","separate":true}})"), true},
        {changed(R"({"gpu":{"points":-1}})"), false},
        {changed(R"({"gpu":{"maximum":29}})"), false},
        {changed(R"({"gpu":{"maximum":30}})"), true},
        {changed(R"({"gpu":{"maximum":500}})"), true},  // maxima are not compared with 50
        {changed(R"({"gpu":{"points":1.5}})"), false},
        {changed(R"({"cpu":null})"), false},
        {changed(R"({"cpu":[8,15,12]})"), false},
        {changed(R"({"npus":null,"extra":1})"), true},
        {"[1]", false},
        {"{", false},
        {"", false},
        {std::string(usable) + "x", false},
    };
    // Each failure prints the file text so the failing case is visible.
    for (const auto& c : cases) EXPECT_EQ(ComputerScoreKeeper::reads(c.file), c.usable) << c.file;
}

TEST(ComputerScoreKeeperTest, AnswersAUsableKeptFileAsItIs) {
    ScratchFolder state;
    const std::string kept =
        std::string(" ") + usable + "\n";  // bytes the keeper itself would not write
    std::ofstream(state / "computer-score.json", std::ios::binary) << kept;
    CountingKeeper counting(state.path());
    EXPECT_EQ(counting.keeper.current(false), kept);
    // Zero calls on both callables show that nothing was probed.
    EXPECT_EQ(counting.factsCalls, 0);
    EXPECT_EQ(counting.clockCalls, 0);
}

TEST(ComputerScoreKeeperTest, ScoresAgainWhenAskedOrWhenNothingUsableIsKept) {
    ScratchFolder state;
    const auto file = state / "computer-score.json";
    // There are three rounds: a usable file, a file whose score is out of range, and a missing
    // file, marked by the empty string.
    for (const std::string& kept :
         {std::string(usable), changed(R"({"score":101})"), std::string()}) {
        if (kept.empty()) {
            fs::remove(file);
        } else {
            std::ofstream(file, std::ios::binary) << kept;
        }
        // Only the usable file needs a check to be replaced; current(false) would answer it as it
        // is.
        const bool check = kept == usable;  // a usable file is replaced only when checking
        CountingKeeper counting(state.path());
        const std::string bytes = counting.keeper.current(check);
        EXPECT_EQ(counting.factsCalls, 1);
        EXPECT_EQ(counting.clockCalls, 1);
        EXPECT_EQ(contents(file), bytes);
        // Each round's new bytes differ from the old ones, since the fresh checkedAt and NPU list
        // differ from the kept file.
        EXPECT_NE(bytes, kept);
        EXPECT_TRUE(ComputerScoreKeeper::reads(bytes));
        EXPECT_EQ(Json::parse(bytes)["checkedAt"], "2024-05-01T10:00:00.123Z");
    }
}

// With no state folder the atomic write fails with SystemError, and the folder is not created
// along the way.
TEST(ComputerScoreKeeperTest, AMissingStateFolderFailsTheWrite) {
    ScratchFolder scratch;
    CountingKeeper counting(scratch / "missing");
    EXPECT_THROW(counting.keeper.current(false), SystemError);
    EXPECT_FALSE(fs::exists(scratch / "missing"));
}

TEST(ComputerScoreKeeperTest, EncodesTheScoreWithSortedKeys) {
    // A free disk of -5 bytes checks the clamp to 0 in the written "disk".
    const ComputerScore score(factsWith({}, -5));
    const auto& parts = score.parts();
    // The expected points come from the score itself, so this test pins the layout and key order,
    // not the grading.
    const auto points = [&](int index) {
        return std::to_string(parts[static_cast<std::size_t>(index)].points);
    };
    const std::string expected =
        R"({"checkedAt":"2024-05-01T10:00:00.123Z","cpu":{"cores":8,"maximum":15,"points":)" +
        points(2) + R"(},"disk":{"freeBytes":0,"maximum":10,"points":)" + points(3) +
        R"(},"gpu":{"maximum":50,"points":0},)" +
        R"("memory":{"bytes":17179869184,"maximum":25,"points":)" + points(1) +
        R"(},"npus":["Ryzen AI"],"score":)" + std::to_string(score.score()) + R"(,"tier":")" +
        std::string(ComputerScoreTiers::rawValue(score.tier())) + R"("})";
    const std::string bytes = ComputerScoreKeeper::encoded(
        score, UtcMilliseconds(std::chrono::milliseconds(1'714'557'600'123)));
    EXPECT_EQ(bytes, expected);
    EXPECT_TRUE(ComputerScoreKeeper::reads(bytes));  // a negative free disk is written as 0
}

TEST(ComputerScoreKeeperTest, NamesTheGraphicsDeviceThatScored) {
    const auto gpuOf = [](std::vector<ComputeDevice> devices) {
        const ComputerScore score(factsWith(std::move(devices), 0));
        return Json::parse(ComputerScoreKeeper::encoded(score, UtcMilliseconds{}))["gpu"];
    };
    const Json separate = gpuOf({card(ComputeBackend::cuda, ComputeDeviceKind::gpu, "RTX/4090")});
    EXPECT_EQ(separate["name"], "RTX/4090");
    EXPECT_EQ(separate["separate"], true);
    EXPECT_EQ(separate["points"], 50);
    const Json shared =
        gpuOf({card(ComputeBackend::vulkan, ComputeDeviceKind::integratedGpu, "Radeon 780M")});
    EXPECT_EQ(shared["separate"], false);
    // With no device, "gpu" has only the two keys "maximum" and "points".
    EXPECT_EQ(gpuOf({}).size(), 2u);
    const ComputerScore slashed(
        factsWith({card(ComputeBackend::cuda, ComputeDeviceKind::gpu, "RTX/4090")}, 0));
    // The raw bytes carry "\/" while the parsed name above keeps a plain slash.
    EXPECT_NE(ComputerScoreKeeper::encoded(slashed, UtcMilliseconds{}).find(R"("RTX\/4090")"),
              std::string::npos);
}

}  // namespace
}  // namespace kavri
