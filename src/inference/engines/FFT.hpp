#pragma once
// A small radix-2 fast Fourier transform over 32-bit floats, built once for one size and then
// used for any number of transforms. Its tables are computed in 32-bit float from the angle
// (j × 6.2831855) / N, so that its results do not depend on the platform's double routines.
// Immutable after construction; transform may run on several threads at once.

#include <cstddef>
#include <span>
#include <vector>

namespace kavri {

class FFT {
  public:
    // size must be a power of two of at least 2 (a caller error otherwise: asserted).
    explicit FFT(std::size_t size);

    std::size_t size() const noexcept { return size_; }

    // In place over the first size() entries of the real and imaginary parts, which must hold at
    // least that many (a caller error otherwise: asserted). Forward: X[k] = Σ x[m] e^(−2πikm/N);
    // inverse: x[m] = (1/N) Σ X[k] e^(+2πikm/N).
    void transform(std::span<float> real, std::span<float> imaginary, bool inverse) const;

  private:
    std::size_t size_;
    std::vector<float> cosines_;         // cos(2πj/N), j < N/2
    std::vector<float> negativeSines_;   // −sin(2πj/N), j < N/2
    std::vector<std::size_t> reversed_;  // i with its log2 N low bits reversed
};

}  // namespace kavri
