// whisper-cli standard-error lines read for progress: nothing may crash, and a percentage is
// always within 0 ... 100.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "inference/engines/WhisperCppEngine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    for (const std::string& candidate :
         {line, "whisper_print_progress_callback: progress = " + line + "%"}) {
        const auto percent = kavri::WhisperCppEngine::progress(candidate);
        if (percent && (*percent < 0 || *percent > 100)) {
            std::fprintf(stderr, "invariant broken: percentage out of range\n");
            std::abort();
        }
    }
    return 0;
}
