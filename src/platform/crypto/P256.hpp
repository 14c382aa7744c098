#pragma once
// P-256 keys over OpenSSL's EVP_PKEY: public keys in the uncompressed X9.63 form, raw ECDH
// shared secrets, and ECDSA with SHA-256 in DER. Keys are immutable and may be shared between
// threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/crypto/SecretBytes.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace kavri {

using P256PublicKeyX963 = std::array<std::uint8_t, 65>;

class P256PublicKey {
  public:
    static constexpr std::size_t x963Bytes = 65;

    // Reads an uncompressed X9.63 key: exactly 65 bytes, the first 0x04, a point on P-256.
    // Throws CryptoError::invalidInput for anything else.
    static P256PublicKey fromX963(std::span<const std::uint8_t> bytes);

    const P256PublicKeyX963& x963() const noexcept { return x963_; }

    // True exactly when signatureDER is a DER-encoded ECDSA signature of the message (hashed
    // with SHA-256) under this key. Never throws: a malformed signature answers false.
    bool verifySignatureDER(std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signatureDER) const noexcept;

  private:
    friend class P256PrivateKey;
    P256PublicKey(std::shared_ptr<EVP_PKEY> key, const P256PublicKeyX963& x963);
    std::shared_ptr<EVP_PKEY> key_;
    P256PublicKeyX963 x963_;
};

class P256PrivateKey {
  public:
    static constexpr std::size_t scalarBytes = 32;
    static constexpr std::size_t sharedSecretBytes = 32;

    // A fresh key from the system's secure random source. Throws CryptoError::libraryFailure.
    static P256PrivateKey generate();
    // The key of a 32-byte big-endian scalar from 1 to the group order minus 1. Throws
    // CryptoError::invalidInput for any other length or value.
    static P256PrivateKey fromScalar(std::span<const std::uint8_t> scalar);

    // The scalar, for a key store that keeps the key. Throws CryptoError::libraryFailure.
    SecretBytes scalar() const;
    const P256PublicKey& publicKey() const noexcept { return publicKey_; }

    // The raw ECDH shared secret with the peer: the 32-byte X coordinate of the shared point.
    // Throws CryptoError::libraryFailure.
    SecretBytes sharedSecret(const P256PublicKey& peer) const;

    // An ECDSA signature of the message (hashed with SHA-256), DER-encoded. Throws
    // CryptoError::libraryFailure.
    std::vector<std::uint8_t> signatureDER(std::span<const std::uint8_t> message) const;

    // The library's key, for the TLS layer that presents it. Any thread.
    const std::shared_ptr<EVP_PKEY>& libraryKey() const noexcept { return key_; }

  private:
    P256PrivateKey(std::shared_ptr<EVP_PKEY> key, P256PublicKey publicKey);
    std::shared_ptr<EVP_PKEY> key_;
    P256PublicKey publicKey_;
};

}  // namespace kavri
