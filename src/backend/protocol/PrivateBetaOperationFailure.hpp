#pragma once
// The payload of "failure": an operation ended without a result. It names the operation, one
// failure code and a validity window. An immutable value, safe to share between threads.

#include <chrono>
#include <string>

#include "backend/host/PrivateBetaOperationFailureCode.hpp"
#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class PrivateBetaOperationFailure {
  public:
    // Cuts both times to whole milliseconds, then checks: requestID 32 lower-case hexadecimal
    // digits; 0 < expiresAt - createdAt <= 32,400 s; now (cut) earlier than expiresAt. Throws
    // PrivateBetaOperationWireError invalidMessage.
    PrivateBetaOperationFailure(std::string requestID, PrivateBetaOperationFailureCode code,
                                std::chrono::system_clock::time_point createdAt,
                                std::chrono::system_clock::time_point expiresAt,
                                std::chrono::system_clock::time_point now);
    // Reads an object with exactly the strings "requestId", "code" (one of the failure codes'
    // words), "createdAtUtc" and "expiresAtUtc" (the one UTC text of a time), then checks as
    // above. Throws invalidMessage.
    PrivateBetaOperationFailure(const Json& json, std::chrono::system_clock::time_point now);

    // The payload object; reads back to an equal record while now is before expiry.
    Json json() const;

    const std::string& requestID() const noexcept { return requestID_; }
    PrivateBetaOperationFailureCode code() const noexcept { return code_; }
    UtcMilliseconds createdAt() const noexcept { return createdAt_; }
    UtcMilliseconds expiresAt() const noexcept { return expiresAt_; }

    bool operator==(const PrivateBetaOperationFailure&) const = default;

  private:
    void check(UtcMilliseconds now) const;

    std::string requestID_;
    PrivateBetaOperationFailureCode code_{};
    UtcMilliseconds createdAt_;
    UtcMilliseconds expiresAt_;
};

}  // namespace kavri
