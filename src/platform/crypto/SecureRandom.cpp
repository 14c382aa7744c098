/*
 * Fills buffers from OpenSSL's RAND_bytes, whose int length forces large requests to be split into
 * chunks of at most INT_MAX bytes.
 */
#include "platform/crypto/SecureRandom.hpp"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace kavri {

void fillSecureRandom(std::uint8_t* out, std::size_t count) {
    // A zero count skips the loop, so an empty vector's possibly null data() is never passed on.
    while (count > 0) {
        const int chunk =
            count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(out, chunk) != 1)
            throw std::runtime_error("the secure random generator failed");
        out += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
}

std::vector<std::uint8_t> secureRandomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    fillSecureRandom(bytes.data(), count);
    return bytes;
}

}  // namespace kavri
