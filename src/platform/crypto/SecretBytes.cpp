/*
 * Implements SecretBytes over a std::vector, wiping its contents with OPENSSL_cleanse before the
 * storage is released or reused. Moves hand the buffer over and leave the source empty, so its
 * later destruction has nothing to wipe. Copy assignment builds a copy and then moves it in, so
 * the old contents are wiped on the move path. Comparison goes through constantTimeEquals.
 */
#include "platform/crypto/SecretBytes.hpp"

#include <openssl/crypto.h>

namespace kavri {

SecretBytes::SecretBytes(std::size_t count) : bytes_(count, 0) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes)
    : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        // Going through a temporary and the move assignment reuses its wipe of the old contents. A
        // throwing copy leaves *this untouched.
        SecretBytes copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    // A moved-from vector is only unspecified by the standard, so it is cleared explicitly to make
    // the source reliably empty.
    other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes() {
    wipe();
}

void SecretBytes::resize(std::size_t count) {
    wipe();
    // Within capacity, resize reuses the freshly wiped block, and any new elements are
    // zero-initialized.
    if (count <= bytes_.capacity()) {
        bytes_.resize(count);
        return;
    }
    // Growing in place could leave the old contents behind in a freed block; they are wiped above
    // and the old block is released only after that.
    std::vector<std::uint8_t> larger(count, 0);
    bytes_.swap(larger);
}

bool SecretBytes::operator==(const SecretBytes& other) const noexcept {
    return constantTimeEquals(bytes_, other.bytes_);
}

void SecretBytes::wipe() noexcept {
    wipeBytes(bytes_);
}

void wipeBytes(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    // Returns before CRYPTO_memcmp, since an empty vector's data() may be null.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kavri
