#pragma once
// The phone's requests about the job of one operation ("mobile_pause", "mobile_resume",
// "mobile_withdraw": the message type says which) and the computer's answer to a withdrawal
// ("desktop_withdrawn"). Immutable values, safe to share between threads.

#include <string>

#include "platform/json/Json.hpp"

namespace kavri {

class PrivateBetaOperationJobRequest {
  public:
    // requestID is 32 lower-case hexadecimal digits. Throws PrivateBetaOperationWireError
    // invalidMessage.
    explicit PrivateBetaOperationJobRequest(std::string requestID);
    // Reads an object with exactly the string "requestId"; checks as above. Throws
    // invalidMessage.
    explicit PrivateBetaOperationJobRequest(const Json& json);

    Json json() const;
    const std::string& requestID() const noexcept { return requestID_; }

    bool operator==(const PrivateBetaOperationJobRequest&) const = default;

  private:
    std::string requestID_;
};

class PrivateBetaOperationWithdrawn {
  public:
    // requestID is 32 lower-case hexadecimal digits; started tells whether the operation had
    // already started when it was withdrawn. Throws PrivateBetaOperationWireError
    // invalidMessage.
    PrivateBetaOperationWithdrawn(std::string requestID, bool started);
    // Reads an object with exactly the string "requestId" and the JSON boolean "started";
    // checks as above. Throws invalidMessage.
    explicit PrivateBetaOperationWithdrawn(const Json& json);

    Json json() const;
    const std::string& requestID() const noexcept { return requestID_; }
    bool started() const noexcept { return started_; }

    bool operator==(const PrivateBetaOperationWithdrawn&) const = default;

  private:
    std::string requestID_;
    bool started_;
};

}  // namespace kavri
