/*
 * Builds, for one power-of-two size N, tables of cos and −sin of 2πj/N for j < N/2 and a
 * bit-reversal permutation of 0..N−1. transform then runs an iterative in-place radix-2 transform:
 * it reorders the inputs by bit reversal, then merges blocks of 2, 4, … N, reading block b's
 * twiddles at index i·N/b. The inverse flips the sine's sign and divides by N. The constructor is
 * the only writer of the tables, so concurrent transforms only read them.
 */
#include "inference/engines/FFT.hpp"

#include <cassert>
#include <cmath>
#include <utility>

namespace kavri {

namespace {

// Only the assert reads this, so it goes unused when NDEBUG removes asserts.
[[maybe_unused]] bool isPowerOfTwoOfAtLeastTwo(std::size_t size) {
    return size >= 2 && (size & (size - 1)) == 0;
}

// The smallest count with 2^bits ≥ size, which is log2 N for a power of two: for 8 the loop stops
// at 3.
std::size_t bitCount(std::size_t size) {
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < size) ++bits;
    return bits;
}

// Mirrors the low bits of value: with 3 bits, 1 (001) becomes 4 (100) and 6 (110) becomes 3 (011).
std::size_t reversedBits(std::size_t value, std::size_t bits) {
    std::size_t reversed = 0;
    for (std::size_t bit = 0; bit < bits; ++bit)
        reversed |= ((value >> bit) & 1U) << (bits - 1 - bit);
    return reversed;
}

}  // namespace

FFT::FFT(std::size_t size) : size_(size) {
    assert(isPowerOfTwoOfAtLeastTwo(size));
    const std::size_t half = size / 2;
    cosines_.resize(half);
    negativeSines_.resize(half);
    const float sizeAsFloat = static_cast<float>(size);
    for (std::size_t j = 0; j < half; ++j) {
        const float angle = (static_cast<float>(j) * 6.2831855F) / sizeAsFloat;
        cosines_[j] = std::cos(angle);
        negativeSines_[j] = -std::sin(angle);
    }
    const std::size_t bits = bitCount(size);
    reversed_.resize(size);
    for (std::size_t i = 0; i < size; ++i) reversed_[i] = reversedBits(i, bits);
}

void FFT::transform(std::span<float> real, std::span<float> imaginary, bool inverse) const {
    assert(real.size() >= size_ && imaginary.size() >= size_);
    float* re = real.data();
    float* im = imaginary.data();
    for (std::size_t i = 0; i < size_; ++i) {
        const std::size_t j = reversed_[i];
        // Swapping only when i < j exchanges each pair once, because a second swap would undo the
        // first.
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    // Flipping the sine's sign turns e^(−2πi…) into e^(+2πi…) for the inverse.
    const float sineSign = inverse ? -1.0F : 1.0F;
    for (std::size_t block = 2; block <= size_; block *= 2) {
        const std::size_t half = block / 2;
        // For N = 8, block 2 reads twiddle index 0 only, and block 8 reads indices 0 to 3 with
        // stride 1.
        const std::size_t stride = size_ / block;
        for (std::size_t start = 0; start < size_; start += block) {
            for (std::size_t i = 0; i < half; ++i) {
                const float wr = cosines_[i * stride];
                const float wi = sineSign * negativeSines_[i * stride];
                const std::size_t top = start + i;
                const std::size_t bottom = top + half;
                const float ur = wr * re[bottom] - wi * im[bottom];
                const float ui = wr * im[bottom] + wi * re[bottom];
                re[bottom] = re[top] - ur;
                im[bottom] = im[top] - ui;
                re[top] = re[top] + ur;
                im[top] = im[top] + ui;
            }
        }
    }
    if (inverse) {
        const float scale = 1.0F / static_cast<float>(size_);
        for (std::size_t i = 0; i < size_; ++i) {
            re[i] *= scale;
            im[i] *= scale;
        }
    }
}

}  // namespace kavri
