#pragma once
// A source of random bytes, the seam through which pairing and the installation check take
// their randomness (tests give fixed bytes).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavri {

class CompanionEntropy {
  public:
    virtual ~CompanionEntropy() = default;
    // Exactly count random bytes; throws when the source cannot give them.
    virtual std::vector<std::uint8_t> randomBytes(std::size_t count) = 0;
};

}  // namespace kavri
