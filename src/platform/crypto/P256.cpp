/*
 * Wraps OpenSSL EVP_PKEY for P-256 public keys, private keys, ECDH and ECDSA-SHA256. Every raw
 * OpenSSL object is held by a unique_ptr with a matching free function, and keys are held by
 * shared_ptr. Each failure goes through fail, which clears the thread's error queue before
 * throwing a CryptoError. A private key always carries a separate P256PublicKey that is rebuilt
 * from its 65-byte X9.63 encoding, so the public half never holds the private scalar.
 */
#include "platform/crypto/P256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>

#include "platform/crypto/CryptoError.hpp"

namespace kavri {

namespace {

// A mutable copy is made before use, because OSSL_PARAM_construct_utf8_string takes a non-const
// char pointer.
constexpr char groupName[] = "prime256v1";

// One template gives each OpenSSL type a stateless deleter, so every unique_ptr alias below stays
// the size of a single pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* pointer) const { Free(pointer); }
};
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using SecretNumber = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) {
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Failed OpenSSL calls leave entries on the thread's error queue; a refusal here must not leak
// them into the next caller's diagnostics.
[[noreturn]] void fail(CryptoError::Case failure) {
    ERR_clear_error();
    throw CryptoError(failure);
}

void require(bool condition, CryptoError::Case failure) {
    if (!condition) fail(failure);
}

// OpenSSL reads from an empty span's null pointer only when asked for zero bytes; some calls
// still insist on a pointer.
const std::uint8_t* bytesOrEmpty(std::span<const std::uint8_t> bytes) {
    static const std::uint8_t empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

// The failure case is chosen by the caller: importing a public key reports invalidInput, while
// rebuilding a private key reports libraryFailure. The const_cast is there because
// EVP_PKEY_fromdata takes non-const params.
std::shared_ptr<EVP_PKEY> keyFromParams(const OSSL_PARAM* params, int selection,
                                        CryptoError::Case failure) {
    PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    require(context != nullptr && EVP_PKEY_fromdata_init(context.get()) == 1,
            CryptoError::Case::libraryFailure);
    EVP_PKEY* key = nullptr;
    require(
        EVP_PKEY_fromdata(context.get(), &key, selection, const_cast<OSSL_PARAM*>(params)) == 1 &&
            key != nullptr,
        failure);
    return own(key);
}

bool passesPublicCheck(EVP_PKEY* key) {
    PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return context != nullptr && EVP_PKEY_public_check(context.get()) == 1;
}

// OpenSSL must report exactly 65 bytes starting with 0x04, the uncompressed form; any other length
// or prefix counts as a library failure.
P256PublicKeyX963 exportX963(EVP_PKEY* key) {
    P256PublicKeyX963 x963{};
    std::size_t length = 0;
    require(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, x963.data(), x963.size(),
                                            &length) == 1 &&
                length == x963.size() && x963[0] == 0x04,
            CryptoError::Case::libraryFailure);
    return x963;
}

P256PublicKeyX963 publicPointOf(const BIGNUM* scalar) {
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    require(group != nullptr, CryptoError::Case::libraryFailure);
    // Enforces the range 1 to n minus 1: a zero scalar and any value at or above the group order,
    // such as 32 bytes of 0xff, are refused as invalid input.
    require(!BN_is_zero(scalar) && BN_cmp(scalar, EC_GROUP_get0_order(group.get())) < 0,
            CryptoError::Case::invalidInput);
    Point point(EC_POINT_new(group.get()));
    require(point != nullptr &&
                EC_POINT_mul(group.get(), point.get(), scalar, nullptr, nullptr, nullptr) == 1,
            CryptoError::Case::libraryFailure);
    P256PublicKeyX963 x963{};
    // point2oct returns the number of bytes written, so a result other than 65 means the encoding
    // failed.
    require(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, x963.data(),
                               x963.size(), nullptr) == x963.size(),
            CryptoError::Case::libraryFailure);
    return x963;
}

}  // namespace

P256PublicKey::P256PublicKey(std::shared_ptr<EVP_PKEY> key, const P256PublicKeyX963& x963)
    : key_(std::move(key)), x963_(x963) {}

P256PublicKey P256PublicKey::fromX963(std::span<const std::uint8_t> bytes) {
    // The length is checked before bytes[0] is read, so an empty span never gets indexed.
    require(bytes.size() == x963Bytes && bytes[0] == 0x04, CryptoError::Case::invalidInput);
    P256PublicKeyX963 x963{};
    std::copy(bytes.begin(), bytes.end(), x963.begin());
    char group[sizeof groupName];
    std::copy(std::begin(groupName), std::end(groupName), group);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, x963.data(), x963.size()),
        OSSL_PARAM_construct_end(),
    };
    std::shared_ptr<EVP_PKEY> key =
        keyFromParams(params, EVP_PKEY_PUBLIC_KEY, CryptoError::Case::invalidInput);
    // Importing alone does not prove the point lies on the curve; this check refuses off-curve and
    // all-zero points as invalid input.
    require(passesPublicCheck(key.get()), CryptoError::Case::invalidInput);
    return P256PublicKey(std::move(key), x963);
}

bool P256PublicKey::verifySignatureDER(std::span<const std::uint8_t> message,
                                       std::span<const std::uint8_t> signatureDER) const noexcept {
    MdContext context(EVP_MD_CTX_new());
    // An empty signature returns false at once. Verification of an empty message still gets a
    // non-null pointer from bytesOrEmpty.
    const bool verified = context != nullptr && !signatureDER.empty() &&
                          EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr,
                                                  nullptr, key_.get(), nullptr) == 1 &&
                          EVP_DigestVerify(context.get(), signatureDER.data(), signatureDER.size(),
                                           bytesOrEmpty(message), message.size()) == 1;
    // Only a failed verification leaves entries on the queue; clearing them keeps this function
    // noexcept-friendly and quiet for later callers.
    if (!verified) ERR_clear_error();
    return verified;
}

P256PrivateKey::P256PrivateKey(std::shared_ptr<EVP_PKEY> key, P256PublicKey publicKey)
    : key_(std::move(key)), publicKey_(std::move(publicKey)) {}

P256PrivateKey P256PrivateKey::generate() {
    EVP_PKEY* generated = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    require(generated != nullptr, CryptoError::Case::libraryFailure);
    std::shared_ptr<EVP_PKEY> key = own(generated);
    const P256PublicKeyX963 x963 = exportX963(key.get());
    // The public half is a key of its own, so sharing it never shares the private material.
    return P256PrivateKey(std::move(key), P256PublicKey::fromX963(x963));
}

P256PrivateKey P256PrivateKey::fromScalar(std::span<const std::uint8_t> scalar) {
    require(scalar.size() == scalarBytes, CryptoError::Case::invalidInput);
    // BN_secure_new places the scalar in OpenSSL's secure heap, and SecretNumber frees it with
    // BN_clear_free, which wipes it first.
    SecretNumber number(BN_secure_new());
    require(number != nullptr, CryptoError::Case::libraryFailure);
    // BN_bin2bn reads the 32 bytes as a big-endian number.
    require(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), number.get()) != nullptr,
            CryptoError::Case::libraryFailure);
    // The public point is computed here so it can be pushed with the private scalar, and so that
    // out-of-range scalars are refused before any key is built.
    P256PublicKeyX963 x963 = publicPointOf(number.get());

    ParamBuilder builder(OSSL_PARAM_BLD_new());
    require(builder != nullptr, CryptoError::Case::libraryFailure);
    require(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName,
                                            0) == 1 &&
                OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                 x963.data(), x963.size()) == 1 &&
                OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, number.get()) == 1,
            CryptoError::Case::libraryFailure);
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    require(params != nullptr, CryptoError::Case::libraryFailure);
    std::shared_ptr<EVP_PKEY> key =
        keyFromParams(params.get(), EVP_PKEY_KEYPAIR, CryptoError::Case::libraryFailure);
    return P256PrivateKey(std::move(key), P256PublicKey::fromX963(x963));
}

SecretBytes P256PrivateKey::scalar() const {
    BIGNUM* raw = nullptr;
    require(
        EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) == 1 && raw != nullptr,
        CryptoError::Case::libraryFailure);
    SecretNumber number(raw);
    SecretBytes bytes(scalarBytes);
    // BN_bn2binpad left-pads with zeros to 32 bytes, so the scalar 1 comes back as 31 zero bytes
    // followed by 0x01, and fromScalar reads it back unchanged.
    require(BN_bn2binpad(number.get(), bytes.data(), static_cast<int>(bytes.size())) ==
                static_cast<int>(scalarBytes),
            CryptoError::Case::libraryFailure);
    return bytes;
}

SecretBytes P256PrivateKey::sharedSecret(const P256PublicKey& peer) const {
    PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    require(context != nullptr && EVP_PKEY_derive_init(context.get()) == 1 &&
                EVP_PKEY_derive_set_peer_ex(context.get(), peer.key_.get(), 1) == 1,
            CryptoError::Case::libraryFailure);
    SecretBytes secret(sharedSecretBytes);
    std::size_t length = secret.size();
    // For P-256 the shared secret is the 32-byte X coordinate of the shared point, so any other
    // length is treated as a failure.
    require(
        EVP_PKEY_derive(context.get(), secret.data(), &length) == 1 && length == sharedSecretBytes,
        CryptoError::Case::libraryFailure);
    return secret;
}

std::vector<std::uint8_t> P256PrivateKey::signatureDER(
    std::span<const std::uint8_t> message) const {
    MdContext context(EVP_MD_CTX_new());
    require(context != nullptr && EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", nullptr,
                                                        nullptr, key_.get(), nullptr) == 1,
            CryptoError::Case::libraryFailure);
    std::size_t length = 0;
    // The first call, with a null buffer, only reports an upper bound on the DER length.
    require(
        EVP_DigestSign(context.get(), nullptr, &length, bytesOrEmpty(message), message.size()) == 1,
        CryptoError::Case::libraryFailure);
    std::vector<std::uint8_t> signature(length);
    require(EVP_DigestSign(context.get(), signature.data(), &length, bytesOrEmpty(message),
                           message.size()) == 1,
            CryptoError::Case::libraryFailure);
    // A DER signature can be shorter than that bound when r or s has leading zero bits, so the
    // vector is trimmed to the length actually written.
    signature.resize(length);
    return signature;
}

}  // namespace kavri
