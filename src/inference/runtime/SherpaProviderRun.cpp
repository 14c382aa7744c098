/*
 * Runs a sherpa-onnx program through a caller's body once on the provider the GPU policy picks,
 * and once more on the CPU when that provider run fails. ProgramErrorLines gathers each run's
 * standard-error lines and logs them under a label. The first run's lines are also searched for
 * the program's own notice that it fell back to the CPU.
 */
#include "inference/runtime/SherpaProviderRun.hpp"

#include "inference/runtime/ProgramErrorLines.hpp"
#include "logging/KavriLog.hpp"
#include "platform/text/UnicodeProperties.hpp"

namespace kavri {
namespace {

bool saysFellBack(std::string_view line) {
    // The line is lower-cased first, so "[W] FallBack To CPU now" counts as well.
    return unicode::lowercased(line).find("fallback to cpu") != std::string::npos;
}

// The label of a run's error lines: "sherpa-onnx <work> on <short name>".
std::string label(SherpaWorkload workload, std::string_view shortName) {
    return "sherpa-onnx " + std::string(SherpaExecutionProvider::phrase(workload)) + " on " +
           std::string(shortName);
}

}  // namespace

SherpaProviderRun::Result SherpaProviderRun::run(const GpuPolicy& gpu, SherpaWorkload workload,
                                                 std::int64_t windows, const Body& body) {
    const std::string provider = gpu.provider(workload, windows);
    const std::string shortName(SherpaExecutionProvider::shortName(provider));

    ProgramErrorLines firstLines;
    bool fellBack = false;
    const auto first = body(provider, [&](std::string_view line) {
        firstLines.hear(line);
        if (saysFellBack(line)) fellBack = true;
    });
    firstLines.log(label(workload, shortName), first);
    // A run the policy already kept on the CPU is never repeated.
    if (provider == "cpu") return {first, false};

    // A non-zero status or a crash counts as a provider failure.
    if (first.status != 0 || first.crashed) {
        KavriLog::warning("inference", "sherpa-onnx failed on " + shortName + " (" +
                                           GpuTakeover::reason(first) +
                                           "); the run goes on the CPU");
        ProgramErrorLines secondLines;
        const auto second = body("cpu", [&](std::string_view line) { secondLines.hear(line); });
        secondLines.log(label(workload, "cpu"), second);
        // Only a CPU success records the GPU failure, so a program that fails everywhere does not
        // count against the GPU.
        if (second.status != 0) {
            KavriLog::warning("inference", "the run failed on the CPU too, so " + shortName +
                                               " is not recorded as failed");
        } else {
            gpu.recordGpuFailure();
        }
        // After a retry, the CPU outcome is the one answered, whether or not it succeeded.
        return {second, false};
    }
    if (fellBack) {
        KavriLog::warning("inference",
                          "sherpa-onnx could not use " + shortName + " and ran on the CPU");
    }
    // A program that fell back by itself ran on the CPU, so onGpu is false even though its outcome
    // counts.
    return {first, !fellBack};
}

}  // namespace kavri
