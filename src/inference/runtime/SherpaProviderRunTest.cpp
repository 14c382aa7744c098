/*
 * Tests SherpaProviderRun::run with a scripted body that answers fixed outcomes and error lines
 * per call and notes the providers asked for. A table covers a clean provider run, a self-reported
 * fallback, a provider failure followed by CPU success, failures on both, and a policy that picks
 * the CPU. Two more tests cover OpenVINO with too few windows and a body that throws.
 */
#include "inference/runtime/SherpaProviderRun.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "logging/testing/CapturedLog.hpp"

namespace kavri {
namespace {

using testing::CapturedLog;

struct Step {
    RuntimeProcessOutcome outcome;
    std::vector<std::string> errorLines;
};

// A body answering the steps in order and noting the providers it was given.
struct FakeBody {
    std::vector<Step> steps;
    std::vector<std::string> providers;

    SherpaProviderRun::Body body() {
        // The body captures this, so the FakeBody must outlive every call of it.
        return [this](const std::string& provider, const SherpaProviderRun::LineSink& sink) {
            // The step is picked by how many calls came before; a call past the script throws
            // out_of_range from at.
            const auto& step = steps.at(providers.size());
            providers.push_back(provider);
            for (const auto& line : step.errorLines) sink(line);
            return step.outcome;
        };
    }
};

// free is the free GPU memory the policy is told about. failures counts the calls of the third
// callback, which the table expects only when a provider run fails and the CPU run then succeeds.
GpuPolicy policy(std::optional<std::uint64_t> free, std::shared_ptr<int> failures,
                 ComputeBackend backend = ComputeBackend::cuda) {
    return GpuPolicy([free] { return free; }, {}, [failures] { ++*failures; },
                     SherpaExecutionProvider::of(backend, "/e"), std::nullopt, "m");
}

TEST(SherpaProviderRunTest, RunTable) {
    // 1 TiB of free memory, far above the 4 GiB that CUDA transcription needs.
    constexpr std::uint64_t plenty = 1ULL << 40;
    // ok succeeds, failed ends with code 1, and faulted crashed with code 11.
    const RuntimeProcessOutcome ok{0, "ok", false}, failed{1, "", false}, faulted{11, "", true};
    struct Case {
        std::string name;
        std::optional<std::uint64_t> free;
        std::int64_t windows;
        std::vector<Step> steps;
        std::vector<std::string> providers;
        RuntimeProcessOutcome outcome;
        bool onGpu;
        int failures;
        std::vector<std::string> warnings;
    };
    // Each row gives free memory, windows and the scripted steps, then the expected providers,
    // outcome, onGpu, failure count and warnings in order. With no free memory known the policy
    // picks cpu, and a failure there is not retried.
    const Case cases[] = {
        {"clean provider run", plenty, 1, {{ok, {}}}, {"cuda"}, ok, true, 0, {}},
        {"fell back by itself",
         plenty,
         1,
         {{ok, {"[W] FallBack To CPU now"}}},
         {"cuda"},
         ok,
         false,
         0,
         {"sherpa-onnx could not use cuda and ran on the CPU"}},
        {"provider fails, CPU succeeds",
         plenty,
         1,
         {{failed, {"kavri-parakeet: out of memory"}}, {ok, {}}},
         {"cuda", "cpu"},
         ok,
         false,
         1,
         {"sherpa-onnx transcription on cuda ended with code 1; its error lines: "
          "kavri-parakeet: out of memory",
          "sherpa-onnx failed on cuda (code 1); the run goes on the CPU"}},
        {"both fail",
         plenty,
         1,
         {{faulted, {}}, {failed, {}}},
         {"cuda", "cpu"},
         failed,
         false,
         0,
         {"sherpa-onnx transcription on cuda ended on a fault, code 11; it wrote no error line",
          "sherpa-onnx failed on cuda (a fault, code 11); the run goes on the CPU",
          "sherpa-onnx transcription on cpu ended with code 1; it wrote no error line",
          "the run failed on the CPU too, so cuda is not recorded as failed"}},
        {"policy says cpu, run fails",
         std::nullopt,
         1,
         {{failed, {}}},
         {"cpu"},
         failed,
         false,
         0,
         {"sherpa-onnx transcription on cpu ended with code 1; it wrote no error line"}},
    };
    for (const auto& c : cases) {
        // A fresh log and counter per row keep one row's warnings and failures out of the next.
        CapturedLog log;
        auto failures = std::make_shared<int>(0);
        FakeBody fake{c.steps, {}};
        const auto result = SherpaProviderRun::run(
            policy(c.free, failures), SherpaWorkload::transcription, c.windows, fake.body());
        EXPECT_EQ(fake.providers, c.providers) << c.name;
        EXPECT_EQ(result.outcome, c.outcome) << c.name;
        EXPECT_EQ(result.onGpu, c.onGpu) << c.name;
        EXPECT_EQ(*failures, c.failures) << c.name;
        EXPECT_EQ(log.messages(KavriLog::Level::warning), c.warnings) << c.name;
    }
}

TEST(SherpaProviderRunTest, OpenVinoWithTooFewWindowsRunsOnTheCpu) {
    auto failures = std::make_shared<int>(0);
    // Two windows is under OpenVINO's three, so the policy picks cpu even with ample memory, and
    // the only run is on the CPU.
    FakeBody fake{{{{0, "", false}, {}}}, {}};
    const auto result =
        SherpaProviderRun::run(policy(1ULL << 40, failures, ComputeBackend::openvino),
                               SherpaWorkload::transcription, 2, fake.body());
    EXPECT_EQ(fake.providers, std::vector<std::string>{"cpu"});
    EXPECT_FALSE(result.onGpu);
}

TEST(SherpaProviderRunTest, ABodyErrorPassesOutWithoutASecondRun) {
    auto failures = std::make_shared<int>(0);
    int calls = 0;
    // An exception from the body leaves run at once, with no CPU retry and no recorded failure.
    EXPECT_THROW(
        SherpaProviderRun::run(
            policy(1ULL << 40, failures), SherpaWorkload::speakers, 1,
            [&](const std::string&, const SherpaProviderRun::LineSink&) -> RuntimeProcessOutcome {
                ++calls;
                throw std::runtime_error("time limit");
            }),
        std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(*failures, 0);
}

}  // namespace
}  // namespace kavri
