/*
 * Derives HKDF-SHA256 output through OpenSSL's EVP_KDF interface. Each call reuses the one fetched
 * HKDF algorithm, makes its own context owned by a unique_ptr, and fills an OSSL_PARAM list with
 * the digest, key, optional salt and info. It then derives directly into a SecretBytes, so only
 * the fetched algorithm is shared between calls.
 */
#include "platform/crypto/Hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>

#include "platform/crypto/CryptoError.hpp"

namespace kavri {

namespace {

// Fetched once: a fetch walks the provider tables, and EVP_KDF objects are shareable.
EVP_KDF* hkdfAlgorithm() {
    static EVP_KDF* const algorithm = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (algorithm == nullptr) throw CryptoError(CryptoError::Case::libraryFailure);
    return algorithm;
}

struct KdfContextFree {
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// OSSL_PARAM takes non-const pointers but only reads the octet strings handed to it.
void* readOnly(std::span<const std::uint8_t> bytes) {
    // Gives an empty span a non-null address, so an empty info still reaches OpenSSL as a valid
    // pointer with length zero.
    static std::uint8_t empty = 0;
    return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

SecretBytes Hkdf::sha256(std::span<const std::uint8_t> inputKeyingMaterial,
                         std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info,
                         std::size_t length) {
    // The cap is 255 blocks of 32 bytes, 8,160 in all, the most the expand step can give; nothing
    // is allocated before these checks pass.
    if (length == 0 || length > maximumSha256Length || inputKeyingMaterial.empty()) {
        throw CryptoError(CryptoError::Case::invalidInput);
    }
    std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(EVP_KDF_CTX_new(hkdfAlgorithm()));
    if (!context) throw CryptoError(CryptoError::Case::libraryFailure);

    // A writable array because the constructor takes char*; the length 0 lets OpenSSL measure the
    // string itself.
    char digest[] = "SHA256";
    std::array<OSSL_PARAM, 5> params{};
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[count++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, readOnly(inputKeyingMaterial), inputKeyingMaterial.size());
    // Leaving the salt out lets HKDF fall back to its default salt of zeros, which is what an
    // empty salt must mean here.
    if (!salt.empty()) {
        params[count++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, readOnly(salt), salt.size());
    }
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, readOnly(info), info.size());
    // Four entries at most plus the terminator, hence the array of five.
    params[count] = OSSL_PARAM_construct_end();

    SecretBytes output(length);
    if (EVP_KDF_derive(context.get(), output.data(), output.size(), params.data()) != 1) {
        throw CryptoError(CryptoError::Case::libraryFailure);
    }
    return output;
}

}  // namespace kavri
