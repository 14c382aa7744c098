#pragma once
// The seam through which the operation processor signs result records without holding the
// computer's record-signing key itself.

#include <cstdint>
#include <span>
#include <vector>

namespace kavri {

class PrivateBetaRecordSigning {
  public:
    virtual ~PrivateBetaRecordSigning() = default;
    // The message bytes of a result record in, its DER-encoded ECDSA P-256 signature out. May
    // throw.
    virtual std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const = 0;
};

}  // namespace kavri
