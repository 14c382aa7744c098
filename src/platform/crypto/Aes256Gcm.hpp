#pragma once
// AES-256-GCM with 12-byte nonces and 16-byte tags, in the sealed form "ciphertext then tag".

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/crypto/SecretBytes.hpp"

namespace kavri {

struct Aes256Gcm {
    static constexpr std::size_t keyBytes = 32;
    static constexpr std::size_t nonceBytes = 12;
    static constexpr std::size_t tagBytes = 16;

    // Encrypts the plaintext and authenticates it with the associated data; answers the
    // ciphertext (as long as the plaintext) followed by the tag. Throws CryptoError:
    // invalidInput for a key or nonce of the wrong length, libraryFailure. Any thread.
    static std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext,
                                          std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> nonce,
                                          std::span<const std::uint8_t> associatedData);

    // Verifies and decrypts a sealed form; no plaintext leaves unless the tag verifies. Throws
    // CryptoError: invalidInput for a key or nonce of the wrong length or fewer than 16 sealed
    // bytes, authenticationFailed when the tag does not verify, libraryFailure. Any thread.
    static SecretBytes open(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> associatedData);

    // As open, into a buffer the caller keeps for a run of seals (chunk after chunk), so no
    // fresh memory is taken for each. On any failure the buffer is left wiped and empty.
    static void open(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key,
                     std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> associatedData, SecretBytes& plaintext);

    // As open, into memory the caller owns, exactly as long as the ciphertext (the sealed bytes
    // less the tag; invalidInput otherwise), for a plaintext that goes straight to its reader.
    // On a failure after the first decrypted byte the memory is left wiped.
    static void openInto(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> associatedData,
                         std::span<std::uint8_t> plaintext);
};

}  // namespace kavri
