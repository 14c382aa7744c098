/*
 * Binds a sealed result to the request it answers, to the manifest digest and to its own validity
 * window. The window is cut to whole milliseconds before being checked against the request's
 * window.
 */
#include "backend/protocol/PrivateBetaResultCryptographicContext.hpp"

#include "backend/host/CompanionValidation.hpp"
#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"

namespace kavri {

// Both times are rounded in the initialiser list, so the checks below and equality compare
// millisecond values.
PrivateBetaResultCryptographicContext::PrivateBetaResultCryptographicContext(
    PrivateBetaOperationRequest request, std::string manifestSHA256,
    std::chrono::system_clock::time_point createdAt,
    std::chrono::system_clock::time_point expiresAt)
    : request_(std::move(request)),
      manifestSHA256_(std::move(manifestSHA256)),
      createdAt_(PrivateBetaOperationUTC::canonical(createdAt)),
      expiresAt_(PrivateBetaOperationUTC::canonical(expiresAt)) {
    // For a request running from 10:00 to 14:00, createdAt 11:00 with expiresAt 14:00 passes,
    // while expiresAt equal to createdAt fails. A createdAt equal to the request's expiry cannot
    // pass, since expiresAt would have to be both later and no later.
    const bool admitted = CompanionValidation::isLowerHex(manifestSHA256_, 64) &&
                          createdAt_ >= request_.createdAt() &&
                          createdAt_ <= request_.expiresAt() &&
                          expiresAt_ <= request_.expiresAt() && expiresAt_ > createdAt_;
    if (!admitted) throw PrivateBetaOperationError::invalidValue();
}

// All four fields take part, so two contexts over the same request but different windows differ.
bool PrivateBetaResultCryptographicContext::operator==(
    const PrivateBetaResultCryptographicContext& other) const {
    return request_ == other.request_ && manifestSHA256_ == other.manifestSHA256_ &&
           createdAt_ == other.createdAt_ && expiresAt_ == other.expiresAt_;
}

}  // namespace kavri
