#pragma once
// Cleans a recording before a speaker search: a second-order Butterworth high-pass at 80 Hz,
// then a short-time spectral gain (512-sample Hann frames, hop 128) that lowers every frequency
// bin near or below a fixed noise floor by at most 12 dB. All arithmetic is 32-bit float in one
// fixed evaluation order (the sources are built without contraction or fast-math), so the output
// is the same on every machine. Pure: no state, no files, no logging, no failure; any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace kavri {

struct SpeakerNoiseReduction {
    // Takes 16 kHz mono 16-bit little-endian PCM and answers cleaned PCM of the same byte count
    // (a trailing odd byte copied). Fewer than 4 bytes come back unchanged. Streams the frames:
    // besides input and output it holds one frame's work, and its samples equal those of
    // lowerFloor(highPassed(samples)) rounded to 16 bits.
    static std::vector<std::uint8_t> apply(std::span<const std::uint8_t> pcm);

    // The two steps over whole sample lists (samples as s / 32,768), same count out as in. apply
    // streams the same arithmetic; these hold every intermediate list and serve as its reference.
    static std::vector<float> highPassed(std::span<const float> samples);
    static std::vector<float> lowerFloor(std::span<const float> samples);
};

}  // namespace kavri
