#pragma once
// The payload of "mobile_result_request": the phone asks for the result of one stored operation,
// naming it and its manifest digest, within a validity window of its own. An immutable value,
// safe to share between threads.

#include <chrono>
#include <string>

#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class PrivateBetaOperationResultRequest {
  public:
    // Cuts both times to whole milliseconds, then checks: requestID 32 and manifestSHA256 64
    // lower-case hexadecimal digits; 0 < expiresAt - createdAt <= 32,400 s; now (cut) earlier
    // than expiresAt. A createdAt after now is allowed. Throws PrivateBetaOperationWireError
    // invalidMessage.
    PrivateBetaOperationResultRequest(std::string requestID, std::string manifestSHA256,
                                      std::chrono::system_clock::time_point createdAt,
                                      std::chrono::system_clock::time_point expiresAt,
                                      std::chrono::system_clock::time_point now);
    // Reads an object with exactly "requestId", "manifestSha256", "createdAtUtc" and
    // "expiresAtUtc" (all strings, times in the one UTC text), then checks as above. Throws
    // invalidMessage.
    PrivateBetaOperationResultRequest(const Json& json, std::chrono::system_clock::time_point now);

    // The payload object; reads back to an equal record while now is before expiry.
    Json json() const;

    const std::string& requestID() const noexcept { return requestID_; }
    const std::string& manifestSHA256() const noexcept { return manifestSHA256_; }
    UtcMilliseconds createdAt() const noexcept { return createdAt_; }
    UtcMilliseconds expiresAt() const noexcept { return expiresAt_; }

    bool operator==(const PrivateBetaOperationResultRequest&) const = default;

  private:
    void check(UtcMilliseconds now) const;

    std::string requestID_;
    std::string manifestSHA256_;
    UtcMilliseconds createdAt_;
    UtcMilliseconds expiresAt_;
};

}  // namespace kavri
