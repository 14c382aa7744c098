/*
 * Table-driven tests pin the points each part earns on both sides of every threshold, and the fact
 * text shown with them. Rows where all four parts land on a tier boundary also check the summed
 * score and its tier. Later tests cover which graphics device is kept, the plain-text lines, the
 * tier and part names, and locale-free number formatting. Helpers build a ComputeDevice from a
 * backend, kind, name and one optional size, and ComputerFacts that differ from the default in one
 * field.
 */
#include "inference/score/ComputerScore.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <locale>
#include <string>
#include <utility>
#include <vector>

namespace kavri::computerscoretest {
namespace {

// 2^30 bytes; signedGiB is the same value for the signed free-disk field.
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
constexpr auto signedGiB = static_cast<std::int64_t>(GiB);

ComputeDevice device(ComputeBackend backend, ComputeDeviceKind kind, std::string name,
                     std::optional<std::uint64_t> totalBytes) {
    // The one size fills two constructor slots, so each row varies a single number.
    return ComputeDevice(backend, kind, std::move(name), "id", std::nullopt, std::nullopt,
                         std::nullopt, totalBytes, totalBytes, std::nullopt, std::nullopt);
}

ComputeDevice cuda(std::optional<std::uint64_t> total, std::string name = "RTX") {
    return device(ComputeBackend::cuda, ComputeDeviceKind::gpu, std::move(name), total);
}
ComputeDevice vulkan(ComputeDeviceKind kind, std::optional<std::uint64_t> total,
                     std::string name = "Radeon") {
    return device(ComputeBackend::vulkan, kind, std::move(name), total);
}
// Defaults to an integrated GPU. The row built with Kind::gpu still gets working-set points, 30 at
// 8 GiB.
ComputeDevice metal(std::optional<std::uint64_t> total,
                    ComputeDeviceKind kind = ComputeDeviceKind::integratedGpu) {
    return device(ComputeBackend::metal, kind, "Apple M2", total);
}
ComputeDevice processor() {
    return device(ComputeBackend::cpu, ComputeDeviceKind::cpu, "CPU", std::nullopt);
}

ComputerFacts withDevices(std::vector<ComputeDevice> devices) {
    ComputerFacts facts;
    facts.devices = std::move(devices);
    return facts;
}
ComputerFacts withMemory(std::uint64_t bytes) {
    ComputerFacts facts;
    facts.memoryBytes = bytes;
    return facts;
}
ComputerFacts withCores(std::int64_t cores, std::optional<bool> avx2) {
    ComputerFacts facts;
    facts.physicalCores = cores;
    facts.avx2 = avx2;
    return facts;
}
ComputerFacts withDisk(std::int64_t bytes) {
    ComputerFacts facts;
    facts.freeDiskBytes = bytes;
    return facts;
}
// Facts for the tier boundaries: an optional CUDA card, memory, cores (AVX2 unknown), free disk.
ComputerFacts scoring(std::optional<std::uint64_t> cudaTotal, std::uint64_t memory,
                      std::int64_t cores, std::int64_t disk) {
    ComputerFacts facts;
    if (cudaTotal) facts.devices = {cuda(cudaTotal)};
    facts.memoryBytes = memory;
    facts.physicalCores = cores;
    facts.freeDiskBytes = disk;
    return facts;
}

// part selects which Scored entry a row checks. score and tier are checked only when set.
struct ScoreCase {
    const char* name;
    ComputerFacts facts;
    ComputerScore::Part part;
    int points;
    const char* fact;
    std::optional<int> score = std::nullopt;
    std::optional<ComputerScoreTier> tier = std::nullopt;
};

// Graphics rows show that only CUDA and Vulkan cards, Vulkan integrated GPUs and Metal devices
// earn points; an OpenVINO card or CUDA integrated device earns 0. A CUDA card gets 50 from 12
// GiB, 45 from 8 GiB, 35 just below, and 20 with no or zero size. A Vulkan card gets 35 at 6 GiB
// and 20 just below. A Vulkan integrated GPU gets 10 at any size. Metal gets 35 from 12 GiB, 30
// from 8 GiB and 15 below or unknown. The highest-scoring device wins, and a tie keeps the earlier
// one.
TEST(ComputerScoreTest, RulesAtEveryThreshold) {
    using Part = ComputerScore::Part;
    using Kind = ComputeDeviceKind;
    // Disk rows give 10 from 30 GiB free, 5 from 15 GiB and 0 below. Any negative value, even the
    // most negative, shows "0.0 GiB free". maxDisk is 2^63−1 bytes, which rounds to 2^33 GiB,
    // shown as "8589934592.0 GiB free".
    const std::int64_t maxDisk = std::numeric_limits<std::int64_t>::max();
    // Memory gives 25 from 32 GiB, 20 from 16, 12 from 12, 6 from 8 and 0 below. One decimal
    // rounds half to even: 0.25 gives "0.2" and 0.75 gives "0.8". Cores give 15 from 12, 12 from
    // 8, 9 from 6, 6 from 4 and 3 below, unknown included; AVX2 false forces 3 and adds ", no
    // AVX2". Scores add the parts: 45+20+15+0 = 80 is excellent, while 50+20+9+0 = 79 is good.
    const std::vector<ScoreCase> cases = {
        // Graphics: which device is graded and how.
        {"no devices", withDevices({}), Part::gpu, 0, "no usable GPU"},
        {"only the processor", withDevices({processor()}), Part::gpu, 0, "no usable GPU"},
        {"ungraded devices",
         withDevices({device(ComputeBackend::openvino, Kind::gpu, "Arc", 16 * GiB),
                      device(ComputeBackend::cuda, Kind::integratedGpu, "Jetson", 16 * GiB),
                      vulkan(Kind::cpu, 16 * GiB), vulkan(Kind::npu, 16 * GiB)}),
         Part::gpu, 0, "no usable GPU"},
        {"separate card, size unknown", withDevices({cuda(std::nullopt)}), Part::gpu, 20,
         "RTX, CUDA"},
        {"separate card, size known as 0", withDevices({cuda(0)}), Part::gpu, 20,
         "RTX, CUDA, 0.0 GiB"},
        {"separate card at 12 GiB", withDevices({cuda(12 * GiB)}), Part::gpu, 50,
         "RTX, CUDA, 12.0 GiB"},
        {"separate card below 12 GiB", withDevices({cuda(12 * GiB - 1)}), Part::gpu, 45,
         "RTX, CUDA, 12.0 GiB"},
        {"separate card at 8 GiB", withDevices({cuda(8 * GiB)}), Part::gpu, 45,
         "RTX, CUDA, 8.0 GiB"},
        {"separate card below 8 GiB", withDevices({cuda(8 * GiB - 1)}), Part::gpu, 35,
         "RTX, CUDA, 8.0 GiB"},
        {"Vulkan card at 6 GiB", withDevices({vulkan(Kind::gpu, 6 * GiB)}), Part::gpu, 35,
         "Radeon, Vulkan, 6.0 GiB"},
        {"Vulkan card below 6 GiB", withDevices({vulkan(Kind::gpu, 6 * GiB - 1)}), Part::gpu, 20,
         "Radeon, Vulkan, 6.0 GiB"},
        {"built-in Vulkan GPU", withDevices({vulkan(Kind::integratedGpu, 64 * GiB)}), Part::gpu, 10,
         "Radeon, Vulkan, 64.0 GiB"},
        {"working set at 12 GiB", withDevices({metal(12 * GiB)}), Part::gpu, 35,
         "Apple M2, Metal, 12.0 GiB"},
        {"working set of 10.7 GiB", withDevices({metal(11'489'037'517)}), Part::gpu, 30,
         "Apple M2, Metal, 10.7 GiB"},
        {"working set at 8 GiB", withDevices({metal(8 * GiB, Kind::gpu)}), Part::gpu, 30,
         "Apple M2, Metal, 8.0 GiB"},
        {"working set below 8 GiB", withDevices({metal(8 * GiB - 1)}), Part::gpu, 15,
         "Apple M2, Metal, 8.0 GiB"},
        {"working set unknown", withDevices({metal(std::nullopt)}), Part::gpu, 15,
         "Apple M2, Metal"},
        {"equal points keep the earlier device",
         withDevices({processor(), vulkan(Kind::integratedGpu, std::nullopt, "First"),
                      vulkan(Kind::integratedGpu, std::nullopt, "Second")}),
         Part::gpu, 10, "First, Vulkan"},
        {"more points replace an earlier device",
         withDevices({vulkan(Kind::integratedGpu, std::nullopt), cuda(8 * GiB), metal(16 * GiB)}),
         Part::gpu, 45, "RTX, CUDA, 8.0 GiB"},
        // Memory.
        {"memory at 32 GiB", withMemory(32 * GiB), Part::memory, 25, "32.0 GiB"},
        {"memory below 32 GiB", withMemory(32 * GiB - 1), Part::memory, 20, "32.0 GiB"},
        {"memory at 16 GiB", withMemory(16 * GiB), Part::memory, 20, "16.0 GiB"},
        {"memory below 16 GiB", withMemory(16 * GiB - 1), Part::memory, 12, "16.0 GiB"},
        {"memory at 12 GiB", withMemory(12 * GiB), Part::memory, 12, "12.0 GiB"},
        {"memory below 12 GiB", withMemory(12 * GiB - 1), Part::memory, 6, "12.0 GiB"},
        {"memory at 8 GiB", withMemory(8 * GiB), Part::memory, 6, "8.0 GiB"},
        {"memory below 8 GiB", withMemory(8 * GiB - 1), Part::memory, 0, "8.0 GiB"},
        {"memory of a quarter GiB rounds half to even", withMemory(GiB / 4), Part::memory, 0,
         "0.2 GiB"},
        {"memory of three quarters GiB rounds half to even", withMemory(GiB / 4 * 3), Part::memory,
         0, "0.8 GiB"},
        {"memory unknown", withMemory(0), Part::memory, 0, "0.0 GiB"},
        {"largest memory", withMemory(std::numeric_limits<std::uint64_t>::max()), Part::memory, 25,
         "17179869184.0 GiB"},
        // Processor.
        {"12 cores", withCores(12, std::nullopt), Part::cpu, 15, "12 physical cores"},
        {"11 cores", withCores(11, std::nullopt), Part::cpu, 12, "11 physical cores"},
        {"8 cores", withCores(8, std::nullopt), Part::cpu, 12, "8 physical cores"},
        {"7 cores", withCores(7, std::nullopt), Part::cpu, 9, "7 physical cores"},
        {"6 cores", withCores(6, std::nullopt), Part::cpu, 9, "6 physical cores"},
        {"5 cores", withCores(5, std::nullopt), Part::cpu, 6, "5 physical cores"},
        {"4 cores", withCores(4, std::nullopt), Part::cpu, 6, "4 physical cores"},
        {"3 cores", withCores(3, std::nullopt), Part::cpu, 3, "3 physical cores"},
        {"cores unknown", withCores(0, std::nullopt), Part::cpu, 3, "0 physical cores"},
        {"16 cores with AVX2", withCores(16, true), Part::cpu, 15, "16 physical cores"},
        {"16 cores without AVX2", withCores(16, false), Part::cpu, 3, "16 physical cores, no AVX2"},
        // Free disk.
        {"disk at 30 GiB", withDisk(30 * signedGiB), Part::disk, 10, "30.0 GiB free"},
        {"disk below 30 GiB", withDisk(30 * signedGiB - 1), Part::disk, 5, "30.0 GiB free"},
        {"disk at 15 GiB", withDisk(15 * signedGiB), Part::disk, 5, "15.0 GiB free"},
        {"disk below 15 GiB", withDisk(15 * signedGiB - 1), Part::disk, 0, "15.0 GiB free"},
        {"disk unknown", withDisk(0), Part::disk, 0, "0.0 GiB free"},
        {"negative disk", withDisk(-5 * signedGiB), Part::disk, 0, "0.0 GiB free"},
        {"most negative disk", withDisk(std::numeric_limits<std::int64_t>::min()), Part::disk, 0,
         "0.0 GiB free"},
        {"largest disk", withDisk(maxDisk), Part::disk, 10, "8589934592.0 GiB free"},
        // Score and tier: each row's four parts add up to a tier boundary or one below it.
        {"score 80", scoring(8 * GiB, 16 * GiB, 12, 0), Part::gpu, 45, "RTX, CUDA, 8.0 GiB", 80,
         ComputerScoreTier::excellent},
        {"score 79", scoring(12 * GiB, 16 * GiB, 6, 0), Part::gpu, 50, "RTX, CUDA, 12.0 GiB", 79,
         ComputerScoreTier::good},
        {"score 60", scoring(6 * GiB, 12 * GiB, 0, 30 * signedGiB), Part::gpu, 35,
         "RTX, CUDA, 6.0 GiB", 60, ComputerScoreTier::good},
        {"score 59", scoring(12 * GiB, 8 * GiB, 0, 0), Part::gpu, 50, "RTX, CUDA, 12.0 GiB", 59,
         ComputerScoreTier::usable},
        {"score 40", scoring(std::nullopt, 16 * GiB, 12, 15 * signedGiB), Part::gpu, 0,
         "no usable GPU", 40, ComputerScoreTier::usable},
        {"score 39", scoring(std::nullopt, 16 * GiB, 6, 30 * signedGiB), Part::gpu, 0,
         "no usable GPU", 39, ComputerScoreTier::notRecommended},
        {"nothing measured", ComputerFacts{}, Part::cpu, 3, "0 physical cores", 3,
         ComputerScoreTier::notRecommended},
        {"the best computer", scoring(12 * GiB, 32 * GiB, 12, 30 * signedGiB), Part::disk, 10,
         "30.0 GiB free", 100, ComputerScoreTier::excellent},
    };
    for (const auto& testCase : cases) {
        const ComputerScore score(testCase.facts);
        // Parts are indexed by the enum value, so the entry's own part must match the index it
        // sits at.
        const auto& scored = score.parts()[static_cast<std::size_t>(testCase.part)];
        EXPECT_EQ(scored.part, testCase.part) << testCase.name;
        EXPECT_EQ(scored.points, testCase.points) << testCase.name;
        EXPECT_EQ(scored.maximum, ComputerScore::Parts::maximum(testCase.part)) << testCase.name;
        EXPECT_EQ(scored.fact, testCase.fact) << testCase.name;
        if (testCase.score) {
            EXPECT_EQ(score.score(), *testCase.score) << testCase.name;
        }
        if (testCase.tier) {
            EXPECT_EQ(score.tier(), *testCase.tier) << testCase.name;
        }
        // The score keeps the facts it was given unchanged.
        EXPECT_EQ(score.facts(), testCase.facts) << testCase.name;
        // A graphics device is kept exactly when the graphics part earned points.
        EXPECT_EQ(score.graphics().has_value(), score.parts()[0].points > 0) << testCase.name;
    }
}

// gpuPoints returns the winning device with its points and fact. The processor is skipped, and of
// two equal integrated GPUs the first is kept.
TEST(ComputerScoreTest, GraphicsKeepsTheDeviceThatEarnedThePoints) {
    const auto chosen = vulkan(ComputeDeviceKind::integratedGpu, std::nullopt, "First");
    const std::vector devices = {processor(), chosen,
                                 vulkan(ComputeDeviceKind::integratedGpu, std::nullopt, "Second")};
    const auto gpu = ComputerScore::gpuPoints(devices);
    EXPECT_EQ(gpu, (ComputerScore::GpuPoints{10, "First, Vulkan", chosen}));
    EXPECT_EQ(ComputerScore(withDevices(devices)).graphics(), chosen);
    EXPECT_EQ(ComputerScore::gpuPoints({processor()}),
              (ComputerScore::GpuPoints{0, "no usable GPU", std::nullopt}));
}

// Each part line reads "name: fact: points of maximum". NPU lines come after the parts and before
// the score line, which uses the tier's display name. Here 50+25+3+5 = 83, which is Excellent.
TEST(ComputerScoreTest, PlainLinesListPartsNpusAndScore) {
    auto facts = scoring(12 * GiB, 32 * GiB, 16, 20 * signedGiB);
    facts.avx2 = false;
    EXPECT_EQ(ComputerScore(facts).plainLines(),
              (std::vector<std::string>{
                  "Graphics: RTX, CUDA, 12.0 GiB: 50 of 50",
                  "Memory: 32.0 GiB: 25 of 25",
                  "Processor: 16 physical cores, no AVX2: 3 of 15",
                  "Free disk: 20.0 GiB free: 5 of 10",
                  "Score: 83 of 100, Excellent",
              }));
    facts = withDevices({processor()});
    facts.npus = {"Intel AI Boost", "Hexagon"};
    // NPUs are listed but add 0 points, so the score stays at 3, from the processor alone.
    EXPECT_EQ(ComputerScore(facts).plainLines(),
              (std::vector<std::string>{
                  "Graphics: no usable GPU: 0 of 50",
                  "Memory: 0.0 GiB: 0 of 25",
                  "Processor: 0 physical cores: 3 of 15",
                  "Free disk: 0.0 GiB free: 0 of 10",
                  "NPU: Intel AI Boost: found, not used yet: 0 points",
                  "NPU: Hexagon: found, not used yet: 0 points",
                  "Score: 3 of 100, Not recommended",
              }));
}

TEST(ComputerScoreTest, PartsAndTiersKeepTheirNames) {
    using Part = ComputerScore::Part;
    EXPECT_EQ(ComputerScore::Parts::allCases,
              (std::array{Part::gpu, Part::memory, Part::cpu, Part::disk}));
    EXPECT_EQ(ComputerScore::Parts::rawValue(Part::disk), "disk");
    EXPECT_EQ(ComputerScore::Parts::displayName(Part::disk), "Free disk");
    EXPECT_EQ(ComputerScoreTiers::rawValue(ComputerScoreTier::notRecommended), "notRecommended");
    EXPECT_EQ(ComputerScoreTiers::fromRawValue("notRecommended"),
              ComputerScoreTier::notRecommended);
    // The display name is not a raw value, since matching is exact.
    EXPECT_EQ(ComputerScoreTiers::fromRawValue("Excellent"), std::nullopt);
}

// Numbers are formatted without the locale; a comma-decimal locale must not turn "12.5" into
// "12,5" nor group digits. Skipped where no such locale is installed.
TEST(ComputerScoreTest, FractionsIgnoreACommaDecimalLocale) {
    const char* installed = nullptr;
    for (const char* name :
         {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "da_DK.UTF-8", "nl_NL.UTF-8"}) {
        // Both the C locale and the C++ global locale are switched, so either kind of formatting
        // would show a comma.
        if (std::setlocale(LC_ALL, name) != nullptr) {
            installed = name;
            break;
        }
    }
    if (installed == nullptr) GTEST_SKIP() << "no comma-decimal locale installed";
    const std::locale previous = std::locale::global(std::locale(installed));
    // Half a GiB times 25 is 12.5 GiB. Adding 12,345,678,912 GiB gives 12345678924.5, a value with
    // both a fraction and many digits to group.
    const auto lines = ComputerScore(withMemory(GiB / 2 * 25 + 12'345'678'912 * GiB)).plainLines();
    std::locale::global(previous);
    // Resets the C locale as well, so later tests run under "C".
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(lines[1], "Memory: 12345678924.5 GiB: 25 of 25");
}

}  // namespace
}  // namespace kavri::computerscoretest
