#pragma once
// SHA-256 over OpenSSL, in one call or fed piece by piece.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/text/LowerHex.hpp"

namespace kavri {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* bytes, std::size_t count);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Answers the digest; the hasher may not be fed again afterwards.
    Sha256Digest finish();

    static Sha256Digest digest(std::string_view bytes);
    // The digest as 64 lower-case hexadecimal digits.
    static std::string hexDigest(std::string_view bytes);

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Lower-case hexadecimal text of a digest.
inline std::string lowerHex(const Sha256Digest& digest) {
    return lowerHex(digest.data(), digest.size());
}

}  // namespace kavri
