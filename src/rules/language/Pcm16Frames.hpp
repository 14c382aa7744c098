#pragma once
// One pass over 16-bit little-endian PCM in frames, reading the samples in place.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kavri {

// Calls visit(sumOfSquares, sampleCount) for each frame of frameSamples samples of pcm, in
// order, the last frame holding what is left. A last odd byte is ignored. The sum of squared
// sample values is exact (a frame of up to 2^33 samples cannot overflow it), so it converts
// to the same double as a sum of squares taken in double precision.
template <typename Visit>
void forEachPcm16Frame(std::span<const std::uint8_t> pcm, std::size_t frameSamples, Visit&& visit) {
    const std::size_t sampleCount = pcm.size() / 2;
    const std::uint8_t* bytes = pcm.data();
    for (std::size_t first = 0; first < sampleCount; first += frameSamples) {
        const std::size_t count =
            sampleCount - first < frameSamples ? sampleCount - first : frameSamples;
        const std::uint8_t* frame = bytes + 2 * first;
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(
                frame[2 * i] | (static_cast<unsigned>(frame[2 * i + 1]) << 8)));
            sum += static_cast<std::int32_t>(sample) * sample;
        }
        visit(sum, count);
    }
}

}  // namespace kavri
