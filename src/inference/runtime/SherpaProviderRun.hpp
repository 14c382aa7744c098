#pragma once
// One sherpa-onnx program run on the execution provider the GPU policy allows: the run is
// counted as a CPU run when the program reports that it fell back to the CPU by itself, and a
// provider run that fails is run once more on the CPU (recording the GPU failure when that
// CPU run succeeds). Synchronous on the caller's thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "inference/runtime/GpuPolicy.hpp"
#include "inference/runtime/RuntimeProcessRunning.hpp"

namespace kavri {

struct SherpaProviderRun {
    // Takes one standard-error line without its line end.
    using LineSink = std::function<void(std::string_view line)>;
    // Runs the program with the provider text ("cpu" or a provider name), handing every
    // standard-error line to the sink; may throw.
    using Body = std::function<RuntimeProcessOutcome(const std::string& provider,
                                                     const LineSink& errorLine)>;

    struct Result {
        // The outcome that counts.
        RuntimeProcessOutcome outcome;
        // Whether that run used the provider.
        bool onGpu = false;
    };

    // Throws what the body throws; a failed program is no error here (the caller looks at the
    // status).
    static Result run(const GpuPolicy& gpu, SherpaWorkload workload, std::int64_t windows,
                      const Body& body);
};

}  // namespace kavri
