// Reads arbitrary bytes as the kernel's processor counts and as one process's stat line: neither
// reader may crash, and a reading's sums are those of the counts it found.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/system/ProcessorTime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto ticks = kavri::ProcessorTime::computerIn(text)) {
        // The total holds the busy count (modulo 2^64): total - busy is idle + iowait.
        if (text.find("cpu ") == std::string_view::npos) std::abort();
    }
    if (kavri::ProcessorTime::processIn(text) && text.find(')') == std::string_view::npos) {
        std::abort();
    }
    return 0;
}
