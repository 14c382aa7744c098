/*
 * Tests GpuPolicy over FakeGpu, whose functions append "m" (memory), "f" (failed) and "n" (word
 * check needed) to a shared string, so each table checks the answer, which functions were asked in
 * what order, and the info lines logged. Tables cover usesGpu, provider and needsWordCheck;
 * further tests check that derived copies record into the same counters, that cpuOnly stays
 * silent, and GpuTakeover's rules.
 */
#include "inference/runtime/GpuPolicy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/errors/CancellationError.hpp"

namespace kavri::gpupolicytest {
namespace {

using testing::CapturedLog;

// Bytes per MiB, used to write memory sizes the way the policy prints them.
constexpr std::uint64_t mebibyte = 1'048'576;
// Every CPU log line ends with this text.
const std::string onCpu = ": the run goes on the CPU";

// A policy over counting fakes: the calls of each function are written to calls in order.
struct FakeGpu {
    // Free GPU bytes; nullopt means no GPU. Cases set these three fields by aggregate order: free,
    // failedBefore, checkNeeded.
    std::optional<std::uint64_t> free;
    bool failedBefore = false;
    bool checkNeeded = true;
    // Shared pointers, so the lambdas copied into a policy and all its copies write where the test
    // reads.
    std::shared_ptr<std::string> calls = std::make_shared<std::string>();
    std::shared_ptr<int> failures = std::make_shared<int>(0);
    std::shared_ptr<std::vector<bool>> checks = std::make_shared<std::vector<bool>>();

    GpuPolicy policy(std::optional<SherpaExecutionProvider> provider = std::nullopt,
                     bool withWordCheck = false) const {
        std::optional<GpuPolicy::WordCheck> check;
        if (withWordCheck) {
            // checkNeeded is captured by value when the policy is built; changing the field later
            // has no effect on it.
            check = GpuPolicy::WordCheck{
                "cuda-module",
                [calls = calls, needed = checkNeeded] {
                    *calls += "n";
                    return needed;
                },
                [checks = checks](bool matched) { checks->push_back(matched); }};
        }
        // free and failedBefore are also captured by value at this call.
        return GpuPolicy(
            [calls = calls, free = free] {
                *calls += "m";
                return free;
            },
            [calls = calls, failed = failedBefore] {
                *calls += "f";
                return failed;
            },
            [failures = failures] { ++*failures; }, std::move(provider), std::move(check),
            "cuda-module");
    }
};

std::optional<SherpaExecutionProvider> cuda() {
    // A CUDA provider for an engine under "/engine", used wherever a GPU provider is needed.
    return SherpaExecutionProvider::of(ComputeBackend::cuda, "/engine");
}

TEST(GpuPolicyTest, UsesGpuTable) {
    struct Case {
        std::string name;
        FakeGpu gpu;
        std::optional<std::string> reason;
        std::uint64_t needs;
        bool answer;
        std::string calls;
        std::vector<std::string> logged;
    };
    // Calls "fm": failed is asked before memory; "f": an earlier failure stops before memory; "m":
    // a kept reason asks only logCpuRun's memory probe.
    const Case cases[] = {
        {"no GPU", {std::nullopt}, {}, 1, false, "fm", {}},
        {"exactly enough", {4096 * mebibyte}, {}, 4096 * mebibyte, true, "fm", {}},
        {"one byte short",
         {2'147'483'647},
         {},
         2'147'483'648,
         false,
         "fm",
         {"the GPU has 2047 MiB free and the run needs 2048 MiB" + onCpu}},
        {"failed before", {1 << 30, true}, {}, 1, false, "f", {"the GPU failed before" + onCpu}},
        {"kept on the CPU with a GPU",
         {1 << 30},
         "slow here",
         1,
         false,
         "m",
         {"slow here" + onCpu}},
        {"kept on the CPU without a GPU", {std::nullopt}, "slow here", 1, false, "m", {}},
    };
    for (const auto& c : cases) {
        CapturedLog log;
        auto policy = c.gpu.policy();
        // Applied after building, as a caller would derive it.
        if (c.reason) policy = policy.keptOnCpu(*c.reason);
        EXPECT_EQ(policy.usesGpu(c.needs), c.answer) << c.name;
        EXPECT_EQ(*c.gpu.calls, c.calls) << c.name;
        EXPECT_EQ(log.messages(KavriLog::Level::info), c.logged) << c.name;
        // Every captured line, not only info lines, is in the "inference" area.
        for (const auto& line : log.captured()) EXPECT_EQ(line.area, "inference");
    }
}

TEST(GpuPolicyTest, ProviderTable) {
    const auto openVino = SherpaExecutionProvider::of(ComputeBackend::openvino, "/engine");
    struct Case {
        std::string name;
        FakeGpu gpu;
        std::optional<SherpaExecutionProvider> provider;
        SherpaWorkload workload;
        std::int64_t windows;
        std::string answer;
        std::vector<std::string> logged;
    };
    // The openvino messages come from the provider's cpuRule; its cases have 20,000 MiB free so
    // memory is never the reason.
    const Case cases[] = {
        {"no provider, GPU",
         {1 << 30},
         std::nullopt,
         SherpaWorkload::transcription,
         5,
         "cpu",
         {"sherpa-onnx has no GPU provider on this computer" + onCpu}},
        {"no provider, no GPU",
         {std::nullopt},
         std::nullopt,
         SherpaWorkload::speakers,
         5,
         "cpu",
         {}},
        {"cuda with room", {4096 * mebibyte}, cuda(), SherpaWorkload::transcription, 1, "cuda", {}},
        {"cuda short of memory",
         {1024 * mebibyte},
         cuda(),
         SherpaWorkload::speakers,
         1,
         "cpu",
         {"the GPU has 1024 MiB free and the run needs 1536 MiB" + onCpu}},
        {"openvino, too few windows",
         {20'000 * mebibyte},
         openVino,
         SherpaWorkload::transcription,
         2,
         "cpu",
         {"openvino pays from 3 windows and the run has 2" + onCpu}},
        {"openvino, enough windows",
         {20'000 * mebibyte},
         openVino,
         SherpaWorkload::transcription,
         3,
         "openvino:/engine/bin/openvino.config",
         {}},
        {"openvino, speakers",
         {20'000 * mebibyte},
         openVino,
         SherpaWorkload::speakers,
         9,
         "cpu",
         {"openvino is measured slower than the CPU for speaker search" + onCpu}},
    };
    for (const auto& c : cases) {
        CapturedLog log;
        // Each case builds a fresh fake, so the logs and calls of one case never reach another.
        EXPECT_EQ(c.gpu.policy(c.provider).provider(c.workload, c.windows), c.answer) << c.name;
        EXPECT_EQ(log.messages(KavriLog::Level::info), c.logged) << c.name;
    }
}

TEST(GpuPolicyTest, NeedsWordCheckAsksInOrderAndStopsAtTheFirstNo) {
    struct Case {
        std::string name;
        FakeGpu gpu;
        bool withCheck;
        bool keptOnCpu;
        bool answer;
        std::string calls;
    };
    // The calls column shows the short-circuit: no check or a kept reason asks nothing, no GPU
    // stops after "m", an earlier failure after "mf".
    const Case cases[] = {
        {"all hold", {1 << 30}, true, false, true, "mfn"},
        {"no word check", {1 << 30}, false, false, false, ""},
        {"kept on the CPU", {1 << 30}, true, true, false, ""},
        {"no GPU", {std::nullopt}, true, false, false, "m"},
        {"failed before", {1 << 30, true}, true, false, false, "mf"},
        {"not needed", {1 << 30, false, false}, true, false, false, "mfn"},
    };
    for (const auto& c : cases) {
        // Every case has a CUDA provider, so only the word check and the fakes decide.
        auto policy = c.gpu.policy(cuda(), c.withCheck);
        if (c.keptOnCpu) policy = policy.keptOnCpu("reason");
        EXPECT_EQ(policy.needsWordCheck(), c.answer) << c.name;
        EXPECT_EQ(*c.gpu.calls, c.calls) << c.name;
    }
}

// keptOnCpu keeps the module, drops provider and word check, yet still records failures into the
// same counter as a running copy, giving 2.
TEST(GpuPolicyTest, CopiesShareTheRecords) {
    FakeGpu gpu{1 << 30};
    const auto policy = gpu.policy(cuda(), true);
    const auto kept = policy.keptOnCpu("slow");
    EXPECT_EQ(kept.module(), "cuda-module");
    EXPECT_FALSE(kept.executionProvider());
    EXPECT_FALSE(kept.wordCheck());
    EXPECT_EQ(kept.provider(SherpaWorkload::transcription, 9), "cpu");
    kept.recordGpuFailure();
    policy.running("other").recordGpuFailure();
    EXPECT_EQ(*gpu.failures, 2);
    EXPECT_EQ(policy.running("other").module(), "other");
    policy.recordWordCheck(true);
    kept.recordWordCheck(false);  // no word check: nothing
    // Only the original policy's word check recorded a result.
    EXPECT_EQ(*gpu.checks, std::vector<bool>{true});
}

TEST(GpuPolicyTest, CpuOnlyNeverUsesTheGpuAndSaysNothing) {
    // cpuOnly logs nothing even when refusing, because it reports no GPU memory.
    CapturedLog log;
    const auto& policy = GpuPolicy::cpuOnly();
    EXPECT_FALSE(policy.usesGpu(0));
    EXPECT_EQ(policy.provider(SherpaWorkload::transcription, 100), "cpu");
    EXPECT_FALSE(policy.needsWordCheck());
    EXPECT_EQ(policy.module(), "bundled");
    EXPECT_TRUE(log.captured().empty());
    EXPECT_EQ(GpuPolicy::noGpuProvider("parakeet-v3"),
              "parakeet-v3: its model declares no GPU provider");
}

TEST(GpuPolicyTest, TakeoverRules) {
    // The third field marks a crash; status alone is printed otherwise.
    EXPECT_EQ(GpuTakeover::reason({1, "", false}), "code 1");
    EXPECT_EQ(GpuTakeover::reason({11, "", true}), "a fault, code 11");

    // One cancellation left running, one cancelled, to show that a cancelled job blocks takeover
    // for any error.
    TranscriptionCancellation running;
    TranscriptionCancellation cancelled;
    cancelled.cancel();
    const auto programFailure = PrivateBetaOperationError::invalidValue();
    EXPECT_TRUE(GpuTakeover::applies(programFailure, &running));
    EXPECT_TRUE(GpuTakeover::applies(programFailure, nullptr));
    // An inference-cancelled backend error still applies; only the running flag and
    // CancellationError stop takeover.
    EXPECT_TRUE(GpuTakeover::applies(CompanionBackendError::inferenceCancelled(), &running));
    EXPECT_FALSE(GpuTakeover::applies(programFailure, &cancelled));
    EXPECT_FALSE(GpuTakeover::applies(CancellationError(), &running));
    // A language the model does not transcribe would fail on the CPU too, so no takeover.
    EXPECT_FALSE(GpuTakeover::applies(CompanionBackendError::languageNotTranscribed(), &running));
}

}  // namespace
}  // namespace kavri::gpupolicytest
