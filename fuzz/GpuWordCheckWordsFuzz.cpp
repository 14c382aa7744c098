// Splits arbitrary bytes at the first zero byte into two texts and compares their words as the
// GPU word check does. Words are never empty and hold no white space; the word distance is zero
// against itself, the same both ways, at least the difference of the counts and at most the
// longer count.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inference/runtime/GpuWordCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavri;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto cut = std::min(input.find('\0'), input.size());
    const auto first = GpuWordCheck::words(input.substr(0, cut));
    const auto second = GpuWordCheck::words(input.substr(std::min(cut + 1, input.size())));
    for (const auto& word : first) {
        if (word.empty() || word.find_first_of(" \t\n") != std::string::npos) __builtin_trap();
    }
    const auto apart = GpuWordCheck::distance(first, second);
    const std::size_t fewer = std::min(first.size(), second.size());
    const std::size_t more = std::max(first.size(), second.size());
    if (apart != GpuWordCheck::distance(second, first) || apart < more - fewer || apart > more)
        __builtin_trap();
    if (GpuWordCheck::distance(first, first) != 0 ||
        GpuWordCheck::distance(first, {}) != first.size())
        __builtin_trap();
    return 0;
}
