#pragma once
// HKDF with SHA-256 (RFC 5869: extract, then expand) over OpenSSL's EVP_KDF.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/SecretBytes.hpp"

namespace kavri {

struct Hkdf {
    static constexpr std::size_t maximumSha256Length = 255 * 32;

    // Derives length bytes (1 to 8,160) from the input keying material, salt and info. An empty
    // salt is the RFC's default salt of zeros. Throws CryptoError: invalidInput for a length
    // outside that range or empty keying material, libraryFailure when OpenSSL fails. Any thread.
    static SecretBytes sha256(std::span<const std::uint8_t> inputKeyingMaterial,
                              std::span<const std::uint8_t> salt,
                              std::span<const std::uint8_t> info, std::size_t length);
};

}  // namespace kavri
