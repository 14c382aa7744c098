// Reads arbitrary bytes as a standard-error line of the diarization program: a progress report,
// when one comes out, is a whole percent from 0 to 100.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inference/engines/SherpaSpeakerIdentificationEngine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto progress = kavri::SherpaSpeakerIdentificationEngine::progress(line);
    if (progress && (progress->total() != 100 || progress->completed() < 0 ||
                     progress->completed() > 100 || !line.starts_with("progress "))) {
        std::abort();
    }
    return 0;
}
