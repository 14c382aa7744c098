#include "platform/text/LineEnds.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kavri::lineends {

namespace {

// The bytes from at on, one at a time.
LineEnd finishLineEnd(std::span<const std::uint8_t> bytes, std::size_t at, bool nonAscii) {
    for (; at < bytes.size() && bytes[at] != '\n'; ++at) nonAscii |= (bytes[at] & 0x80) != 0;
    return {at, nonAscii};
}

// Sixteen bytes at a time with the compiler's portable vectors.
using Block = std::uint8_t __attribute__((vector_size(16)));

// Any vector of sixteen bytes (comparisons answer vectors of signed bytes).
template <typename Vector>
bool anyByteSet(Vector vector) {
    static_assert(sizeof(Vector) == 16);
    std::uint64_t halves[2];
    std::memcpy(halves, &vector, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

}  // namespace

LineEnd findPortably(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t step = 4 * sizeof(Block);
    const Block newlines = Block{} + std::uint8_t{'\n'};
    Block seen{};
    std::size_t at = 0;
    for (; at + step <= bytes.size(); at += step) {
        Block blocks[4];
        std::memcpy(blocks, bytes.data() + at, step);
        const auto found = (blocks[0] == newlines) | (blocks[1] == newlines) |
                           (blocks[2] == newlines) | (blocks[3] == newlines);
        if (anyByteSet(found)) break;
        seen |= blocks[0] | blocks[1] | blocks[2] | blocks[3];
    }
    return finishLineEnd(bytes, at, anyByteSet(seen & std::uint8_t{0x80}));
}

#if defined(__x86_64__)
namespace {

// The high bits of 64 bytes, the first byte's lowest.
__attribute__((target("avx2"))) std::uint64_t highBits(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

// As findPortably with 32-byte vectors, on processors that have them. The 64 bytes that hold
// the newline are settled by bit masks, not byte by byte: short lines end in such a block.
__attribute__((target("avx2"))) LineEnd findWide(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t step = 64;
    const __m256i newlines = _mm256_set1_epi8('\n');
    __m256i seen = _mm256_setzero_si256();
    std::size_t at = 0;
    for (; at + step <= bytes.size(); at += step) {
        const auto* from = reinterpret_cast<const __m256i*>(bytes.data() + at);
        // Asked for well ahead: where the caller does much with each short line, the
        // processor's own prefetching falls behind and each block would wait for memory.
        _mm_prefetch(reinterpret_cast<const char*>(from) + 1024, _MM_HINT_T0);
        const __m256i low = _mm256_loadu_si256(from);
        const __m256i high = _mm256_loadu_si256(from + 1);
        const __m256i lowFound = _mm256_cmpeq_epi8(low, newlines);
        const __m256i highFound = _mm256_cmpeq_epi8(high, newlines);
        if (_mm256_movemask_epi8(_mm256_or_si256(lowFound, highFound)) != 0) {
            const auto offset =
                static_cast<std::size_t>(__builtin_ctzll(highBits(lowFound, highFound)));
            const std::uint64_t before = (std::uint64_t{1} << offset) - 1;
            const bool nonAscii =
                _mm256_movemask_epi8(seen) != 0 || (highBits(low, high) & before) != 0;
            return {at + offset, nonAscii};
        }
        seen = _mm256_or_si256(seen, _mm256_or_si256(low, high));
    }
    return finishLineEnd(bytes, at, _mm256_movemask_epi8(seen) != 0);
}

}  // namespace

LineEnd find(std::span<const std::uint8_t> bytes) {
    static const auto scan = __builtin_cpu_supports("avx2") ? findWide : findPortably;
    return scan(bytes);
}
#else
LineEnd find(std::span<const std::uint8_t> bytes) {
    return findPortably(bytes);
}
#endif

}  // namespace kavri::lineends
