#include "inference/runtime/AcceleratorsCommand.hpp"

#include <gtest/gtest.h>

namespace kavri::AcceleratorsCommandTest {
namespace {

namespace fs = std::filesystem;
using Outcome = AcceleratorsCommand::Outcome;

const std::string usage(AcceleratorsCommand::usage);

// A device with every optional field absent; the expected probe output shows that only backend,
// kind, name and physicalID are written.
ComputeDevice cpuDevice() {
    return ComputeDevice(ComputeBackend::cpu, ComputeDeviceKind::cpu, "Processor", "cpu",
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt);
}

// One engine whose folder and module become the "folder" and "module" fields of the expected
// assemble output.
AcceleratorAssembly::Engines oneEngine() {
    AcceleratorAssembly::Engines engines;
    engines.emplace("whisper.cpp",
                    AssembledEngine{AcceleratorChoice("whisper.cpp", "whisper-cpu",
                                                      ComputeBackend::cpu, std::nullopt),
                                    "/state/accelerators/whisper.cpp",
                                    {}});
    return engines;
}

// One command line with what run must answer, plus the expected number of probe calls and the
// folders assemble must have received, in order.
struct Case {
    std::vector<std::string> arguments;
    // What assemble answers; none: it throws a missing runtime library.
    std::optional<AcceleratorAssembly::Engines> assembled;
    Outcome expected;
    int probes;
    std::vector<fs::path> assembledFrom;
};

TEST(AcceleratorsCommandTest, AnswersEveryCommandLine) {
    // The keys appear in sorted order, and the absent optional fields of the device do not appear
    // at all.
    const std::string devices =
        "[\n  {\n    \"backend\" : \"cpu\",\n    \"kind\" : \"cpu\",\n    \"name\" : "
        "\"Processor\",\n    \"physicalID\" : \"cpu\"\n  }\n]";
    const std::string engine =
        "{\n  \"whisper.cpp\" : {\n    \"folder\" : \"\\/state\\/accelerators\\/whisper.cpp\",\n"
        "    \"module\" : \"whisper-cpu\"\n  }\n}";
    const Outcome usageFailure{2, std::nullopt, usage};
    const fs::path installed = "/installed";
    // The expected folder for the relative "b" is built from the current folder, matching how run
    // makes relative folders absolute.
    const auto here = fs::current_path();
    // Rows cover: no arguments, an unknown word, probe alone, probe with an option, the default
    // folder, a repeated --modules whose last relative value wins, a dangling flag, an unknown
    // option, a trailing word, and assemble throwing.
    const std::vector<Case> cases = {
        {{}, {}, usageFailure, 0, {}},
        {{"help"}, {}, usageFailure, 0, {}},
        {{"probe"}, {}, {0, devices, std::nullopt}, 1, {}},
        {{"probe", "--modules"}, {}, usageFailure, 0, {}},
        {{"assemble"}, oneEngine(), {0, engine, std::nullopt}, 0, {installed}},
        {{"assemble", "--modules", "/a", "--modules", "b"},
         AcceleratorAssembly::Engines{},
         {0, "{}", std::nullopt},
         0,
         {here / "b"}},
        {{"assemble", "--modules"}, {}, usageFailure, 0, {}},
        {{"assemble", "--other", "x"}, {}, usageFailure, 0, {}},
        {{"assemble", "--modules", "/a", "extra"}, {}, usageFailure, 0, {}},
        {{"assemble"},
         std::nullopt,
         {2, std::nullopt, "assembly failed: the runtime library libgone.so is missing from /libs"},
         0,
         {installed}},
    };
    for (const auto& test : cases) {
        int probes = 0;
        std::vector<fs::path> assembledFrom;
        const auto outcome = AcceleratorsCommand::run(
            test.arguments,
            [&] {
                ++probes;
                return std::vector<ComputeDevice>{cpuDevice()};
            },
            installed,
            [&](const fs::path& folder) {
                assembledFrom.push_back(folder);
                if (!test.assembled) throw RuntimeLibraryMissing("/libs/libgone.so");
                return *test.assembled;
            });
        // Each expectation is tagged with the printed argument list, so a failing row can be
        // identified.
        const auto line = ::testing::PrintToString(test.arguments);
        EXPECT_EQ(outcome.status, test.expected.status) << line;
        EXPECT_EQ(outcome.output, test.expected.output) << line;
        EXPECT_EQ(outcome.failure, test.expected.failure) << line;
        EXPECT_EQ(probes, test.probes) << line;
        EXPECT_EQ(assembledFrom, test.assembledFrom) << line;
    }
}

TEST(AcceleratorsCommandTest, TheUsageIsSixtyThreeCharacters) {
    // Pins the usage constant's length.
    EXPECT_EQ(AcceleratorsCommand::usage.size(), 63U);
}

}  // namespace
}  // namespace kavri::AcceleratorsCommandTest
