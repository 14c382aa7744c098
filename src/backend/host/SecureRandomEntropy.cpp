/*
 * Rejects a count outside 1 to maximumCount with invalidCredential before it asks the platform
 * generator for bytes.
 */
#include "backend/host/SecureRandomEntropy.hpp"

#include "backend/host/CompanionBackendError.hpp"
#include "platform/crypto/SecureRandom.hpp"

namespace kavri {

std::vector<std::uint8_t> SecureRandomEntropy::randomBytes(std::size_t count) {
    if (count < 1 || count > maximumCount) throw CompanionBackendError::invalidCredential();
    return secureRandomBytes(count);
}

}  // namespace kavri
