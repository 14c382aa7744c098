#pragma once
// Cryptographically secure random bytes from OpenSSL's generator.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavri {

// Fills count bytes at out; throws std::runtime_error when the generator fails. Any thread.
void fillSecureRandom(std::uint8_t* out, std::size_t count);
std::vector<std::uint8_t> secureRandomBytes(std::size_t count);

}  // namespace kavri
