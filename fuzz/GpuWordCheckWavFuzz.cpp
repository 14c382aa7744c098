// Feeds arbitrary bytes to the GPU word check's WAV reader. An accepted file must give samples
// that lie in the file as they are, and that a fresh clip-format WAV around them gives back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "inference/runtime/GpuWordCheck.hpp"
#include "rules/transcript/Pcm16Wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavri;
    const std::span<const std::uint8_t> bytes(data, size);
    const auto samples = GpuWordCheck::pcm(bytes);
    if (!samples) return 0;
    if (samples->empty() || samples->size() + 20 > size) __builtin_trap();
    if (std::search(bytes.begin(), bytes.end(), samples->begin(), samples->end()) == bytes.end())
        __builtin_trap();
    if (GpuWordCheck::pcm(pcm16Wav(*samples)) != samples) __builtin_trap();
    return 0;
}
