#pragma once
// The payload of "completion": the close of an operation after the phone imported its result,
// quoting the phone's import acknowledgement by the digest it arrived under. An immutable value,
// safe to share between threads.

#include <chrono>
#include <string>

#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class PrivateBetaOperationImportAcknowledgement;

class PrivateBetaOperationCompletion {
  public:
    // Cuts completedAt to whole milliseconds and requires it within the acknowledgement's
    // [importedAt, expiresAt], both ends included; copies the acknowledgement's identifiers and
    // quotes its canonicalPayloadSHA256 exactly as received. Building a completion judges
    // nothing about the acknowledgement's signature: that is the caller's step before. Throws
    // PrivateBetaOperationWireError invalidMessage.
    PrivateBetaOperationCompletion(const PrivateBetaOperationImportAcknowledgement& acknowledgement,
                                   std::chrono::system_clock::time_point completedAt);
    // Reads an object with exactly "requestId" (32 lower-case hexadecimal digits),
    // "manifestSha256", "resultCiphertextSha256", "importAckSha256" (64 each) and
    // "completedAtUtc" (the one UTC text), all strings. Without the acknowledgement there is no
    // time test. Throws invalidMessage.
    explicit PrivateBetaOperationCompletion(const Json& json);

    // The payload object; reads back to an equal record.
    Json json() const;

    const std::string& requestID() const noexcept { return requestID_; }
    const std::string& manifestSHA256() const noexcept { return manifestSHA256_; }
    const std::string& resultCiphertextSHA256() const noexcept { return resultCiphertextSHA256_; }
    const std::string& importAcknowledgementSHA256() const noexcept {
        return importAcknowledgementSHA256_;
    }
    UtcMilliseconds completedAt() const noexcept { return completedAt_; }

    bool operator==(const PrivateBetaOperationCompletion&) const = default;

  private:
    std::string requestID_;
    std::string manifestSHA256_;
    std::string resultCiphertextSHA256_;
    std::string importAcknowledgementSHA256_;
    UtcMilliseconds completedAt_;
};

}  // namespace kavri
