#pragma once
// What a sealed result is bound to: the request it answers, the manifest digest, and the
// result's own validity window cut to whole milliseconds. An immutable value.

#include <chrono>
#include <string>

#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class PrivateBetaResultCryptographicContext {
  public:
    // The digest must be 64 lower-case hexadecimal digits; both times are cut to whole
    // milliseconds, then createdAt must lie within the request's window and expiresAt strictly
    // after createdAt and not after the request's expiry. Throws
    // PrivateBetaOperationError::invalidValue otherwise.
    PrivateBetaResultCryptographicContext(PrivateBetaOperationRequest request,
                                          std::string manifestSHA256,
                                          std::chrono::system_clock::time_point createdAt,
                                          std::chrono::system_clock::time_point expiresAt);

    const PrivateBetaOperationRequest& request() const noexcept { return request_; }
    const std::string& manifestSHA256() const noexcept { return manifestSHA256_; }
    UtcMilliseconds createdAt() const noexcept { return createdAt_; }
    UtcMilliseconds expiresAt() const noexcept { return expiresAt_; }

    bool operator==(const PrivateBetaResultCryptographicContext& other) const;

  private:
    PrivateBetaOperationRequest request_;
    std::string manifestSHA256_;
    UtcMilliseconds createdAt_;
    UtcMilliseconds expiresAt_;
};

}  // namespace kavri
