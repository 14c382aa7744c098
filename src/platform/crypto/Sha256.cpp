/*
 * Computes SHA-256 digests through OpenSSL's EVP interface: the constructor starts a digest
 * context, update feeds it any number of times, and finish writes the 32-byte result. The static
 * helpers run that whole sequence for one text. Every library failure becomes a
 * std::runtime_error.
 */
#include "platform/crypto/Sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace kavri {

struct Sha256::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    // A null context from EVP_MD_CTX_new is refused here, so update and finish never work on one.
    if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("sha-256 could not start");
    }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* bytes, std::size_t count) {
    // A zero count makes no library call at all, so empty input never reaches EVP_DigestUpdate.
    if (count > 0 && EVP_DigestUpdate(context_->md, bytes, count) != 1) {
        throw std::runtime_error("sha-256 could not take bytes");
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    // The written length must be exactly 32 bytes, the size of Sha256Digest, or the result is
    // refused.
    if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("sha-256 could not finish");
    }
    return digest;
}

Sha256Digest Sha256::digest(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

std::string Sha256::hexDigest(std::string_view bytes) {
    return lowerHex(digest(bytes));
}

}  // namespace kavri
