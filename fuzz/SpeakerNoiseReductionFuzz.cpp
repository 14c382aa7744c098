// Cleans arbitrary bytes as a recording: the output always has the input's length and, below
// two samples or for a trailing odd byte, the input's own bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "inference/engines/SpeakerNoiseReduction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto output = kavri::SpeakerNoiseReduction::apply(input);
    if (output.size() != size) std::abort();
    if (size < 4 && !std::equal(output.begin(), output.end(), input.begin())) std::abort();
    if (size % 2 == 1 && output.back() != input.back()) std::abort();
    return 0;
}
