#pragma once
// The system's entropy: the cryptographically secure generator.

#include "backend/host/CompanionEntropy.hpp"

namespace kavri {

class SecureRandomEntropy final : public CompanionEntropy {
  public:
    static constexpr std::size_t maximumCount = 4096;

    // count random bytes for a count of 1 to 4,096; any other count throws
    // CompanionBackendError::invalidCredential. Any thread.
    std::vector<std::uint8_t> randomBytes(std::size_t count) override;
};

}  // namespace kavri
