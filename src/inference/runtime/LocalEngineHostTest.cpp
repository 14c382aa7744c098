/*
 * Tests the local engine host: the texts of engine names and program failures, the byte bounds on
 * input audio, how availability walks the listed programs, the GPU-then-CPU retry, and the parts
 * of the default host. A scripted runtime answers program lookups and records each one. A GPU
 * policy built from a fixed free-memory answer and a shared failure counter steers each retry
 * case. A captured log checks the lines and warnings the engine writes.
 */
#include "inference/runtime/LocalEngineHost.hpp"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <set>

#include "backend/models/ModelCatalog.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "inference/runtime/SystemRuntimeProcessRunner.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri {
namespace {

using testing::CapturedLog;
using testing::ScratchFolder;

// Locates every program but the missing ones, noting what it was asked.
struct FakeRuntime final : RuntimeLocating {
    // Names whose lookup throws BundledRuntimeCheck with Reason::notListed; every other name is
    // found under "/programs/".
    std::set<std::string> missing;
    // Mutable because executable is const; each lookup is kept as "name@revision" in call order,
    // so a test can check both the order and where the lookups stopped.
    mutable std::vector<std::string> asked;

    std::filesystem::path executable(const std::string& named,
                                     const std::string& revision) const override {
        asked.push_back(named + "@" + revision);
        if (missing.contains(named)) {
            throw BundledRuntimeCheck(named, BundledRuntimeCheck::Reason::notListed);
        }
        return "/programs/" + named;
    }
};

// The first callback always answers the given free amount, and nullopt reaches the CPU-only path.
// The third callback adds one to the shared counter, so a test can read how often it ran after the
// engine is gone.
GpuPolicy gpu(std::optional<std::uint64_t> free, std::shared_ptr<int> failures) {
    return GpuPolicy([free] { return free; }, {}, [failures] { ++*failures; }, std::nullopt,
                     std::nullopt, "cuda-module");
}

// The parts use the catalog's first entry installed under root, revision "v1" and the programs
// "first" and "second", which is why lookups read "first@v1". There is no runner; runOnGpuThenCpu
// is given bodies that answer outcomes directly.
LocalEngineParts parts(const ScratchFolder& root, std::shared_ptr<const RuntimeLocating> runtime,
                       GpuPolicy policy) {
    return LocalEngineParts{InstalledModelPackage(root.path(), ModelCatalog::entries().at(0)),
                            nullptr,
                            std::move(policy),
                            std::move(runtime),
                            "v1",
                            {"first", "second"}};
}

TEST(LocalEngineHostTest, EngineNamesAndTexts) {
    EXPECT_EQ(LocalEngine::mlx(), "mlx");
    EXPECT_EQ(RuntimeProgram::fileName("whisper-cli"), "whisper-cli");
    // The crashed flag alone picks the wording: false gives "ended with code", true gives "ended
    // on a fault, code".
    EXPECT_STREQ(ProgramFailed("whisper-cli", 3, false).what(), "whisper-cli ended with code 3");
    EXPECT_STREQ(ProgramFailed("whisper-cli", 11, true).what(),
                 "whisper-cli ended on a fault, code 11");
}

TEST(LocalEngineHostTest, CheckAudioBounds) {
    struct Case {
        std::size_t bytes;
        bool passes;
    };
    // Sizes 0, 1 and 3 are refused and 2 is accepted, so an empty or odd byte count fails.
    const Case cases[] = {{0, false}, {1, false}, {2, true}, {3, false}};
    for (const auto& c : cases) {
        const std::string audio(c.bytes, '\0');
        if (c.passes) {
            EXPECT_NO_THROW(EngineInput::checkAudio(audio)) << c.bytes;
        } else {
            EXPECT_THROW(EngineInput::checkAudio(audio), PrivateBetaOperationError) << c.bytes;
        }
    }
    // An untouched anonymous mapping: only the size is looked at, so no memory is used.
    const std::size_t length = EngineInput::largestAudio + 2;
    void* mapped =
        ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const std::string_view large(static_cast<const char*>(mapped), length);
    // substr(2) leaves exactly largestAudio bytes, the bound itself, which passes.
    EXPECT_NO_THROW(EngineInput::checkAudio(large.substr(2)));
    EXPECT_THROW(EngineInput::checkAudio(large), PrivateBetaOperationError);
    ::munmap(mapped, length);
}

TEST(LocalEngineHostTest, AvailabilityStopsAtTheFirstMissingProgram) {
    ScratchFolder root;
    auto runtime = std::make_shared<FakeRuntime>();
    // "first" is found and "second" throws, so availability fails on the second lookup.
    runtime->missing = {"second"};
    CapturedLog log;
    EXPECT_EQ(parts(root, runtime, GpuPolicy::cpuOnly()).availability(),
              TranscriptionEngineAvailability::failed);
    // Both programs were asked for, in the listed order and with the parts' revision.
    EXPECT_EQ(runtime->asked, (std::vector<std::string>{"first@v1", "second@v1"}));
    EXPECT_EQ(
        log.lines(),
        std::vector<std::string>{
            "engines: " +
            std::string(
                BundledRuntimeCheck("second", BundledRuntimeCheck::Reason::notListed).what())});

    // With every program found, the answer is notInstalled, since nothing was put under the
    // scratch root for the model package.
    runtime->missing.clear();
    EXPECT_EQ(parts(root, runtime, GpuPolicy::cpuOnly()).availability(),
              TranscriptionEngineAvailability::notInstalled);
}

TEST(LocalEngineHostTest, RunOnGpuThenCpuTable) {
    // crashedZero has status 0 but the crashed flag set; the table shows it still counts as a
    // success on the CPU.
    const RuntimeProcessOutcome ok{0, "ok", false}, three{3, "", false}, fault{11, "", true},
        one{1, "", false}, crashedZero{0, "z", true};
    struct Case {
        std::string name;
        std::optional<std::uint64_t> free;
        std::vector<RuntimeProcessOutcome> outcomes;
        std::vector<bool> sides;
        std::optional<RuntimeProcessOutcome> answer;
        bool onGpu;
        int failures;
        std::vector<std::string> warnings;
    };
    // Free 100 against the 50 needed starts on the GPU, while nullopt free goes straight to the
    // CPU. A GPU fault warns and reruns on the CPU. The failure callback runs only when that CPU
    // run succeeds: 1 for "GPU fault, clean CPU", 0 for "both fail". A failing CPU run warns
    // "ended with status N" and throws.
    const Case cases[] = {
        {"clean GPU run", 100, {ok}, {true}, ok, true, 0, {}},
        {"CPU only, status 3",
         std::nullopt,
         {three},
         {false},
         std::nullopt,
         false,
         0,
         {"whisper-cli ended with status 3"}},
        {"CPU outcome crashed with status 0",
         std::nullopt,
         {crashedZero},
         {false},
         crashedZero,
         false,
         0,
         {}},
        {"GPU fault, clean CPU",
         100,
         {fault, ok},
         {true, false},
         ok,
         false,
         1,
         {"whisper-cli failed on the GPU (a fault, code 11); the run goes on the CPU"}},
        {"both fail",
         100,
         {fault, one},
         {true, false},
         std::nullopt,
         false,
         0,
         {"whisper-cli failed on the GPU (a fault, code 11); the run goes on the CPU",
          "whisper-cli ended with status 1"}},
    };
    ScratchFolder root;
    for (const auto& c : cases) {
        CapturedLog log;
        auto failures = std::make_shared<int>(0);
        std::vector<bool> sides;
        const auto engine = parts(root, std::make_shared<FakeRuntime>(), gpu(c.free, failures));
        // Records the side of each call and answers the outcome at the same index; .at throws if
        // the engine makes more runs than the case lists.
        const auto body = [&](bool onGpu) {
            sides.push_back(onGpu);
            return c.outcomes.at(sides.size() - 1);
        };
        if (c.answer) {
            const auto result = engine.runOnGpuThenCpu(50, "whisper-cli", body);
            EXPECT_EQ(result.outcome, *c.answer) << c.name;
            EXPECT_EQ(result.onGpu, c.onGpu) << c.name;
        } else {
            try {
                engine.runOnGpuThenCpu(50, "whisper-cli", body);
                ADD_FAILURE() << c.name;
            } catch (const ProgramFailed& failed) {
                const auto& last = c.outcomes.back();
                // The thrown error carries the status and crashed flag of the last run, the CPU
                // one.
                EXPECT_EQ(failed, ProgramFailed("whisper-cli", last.status, last.crashed));
            }
        }
        EXPECT_EQ(sides, c.sides) << c.name;
        EXPECT_EQ(*failures, c.failures) << c.name;
        EXPECT_EQ(log.messages(KavriLog::Level::warning), c.warnings) << c.name;
    }
}

// An exception from the body itself passes straight out: no CPU rerun, and the failure callback is
// not called.
TEST(LocalEngineHostTest, ABodyErrorPassesOutWithoutASecondRun) {
    ScratchFolder root;
    auto failures = std::make_shared<int>(0);
    const auto engine = parts(root, std::make_shared<FakeRuntime>(), gpu(100, failures));
    int calls = 0;
    EXPECT_THROW(engine.runOnGpuThenCpu(50, "p",
                                        [&](bool) -> RuntimeProcessOutcome {
                                            ++calls;
                                            throw PrivateBetaOperationError::invalidValue();
                                        }),
                 PrivateBetaOperationError);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(*failures, 0);
}

TEST(LocalEngineHostTest, TheUnassembledHostRunsBundledProgramsOnTheCpu) {
    const auto host = LocalEngineHost::unassembled(LocalEngine::whisper);
    EXPECT_NE(dynamic_cast<const BundledRuntime*>(host.runtime.get()), nullptr);
    EXPECT_EQ(host.gpu.module(), "bundled");
    // Even a need of zero stays off the GPU with the bundled policy.
    EXPECT_FALSE(host.gpu.usesGpu(0));
    EXPECT_NE(dynamic_cast<const SystemRuntimeProcessRunner*>(host.runner.get()), nullptr);
}

}  // namespace
}  // namespace kavri
