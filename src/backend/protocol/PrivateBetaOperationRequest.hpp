#pragma once
// The request record of a sealed operation: what the phone asks for (stage, language, a recording
// of a given duration), under which pairing, and for how long. Built only by reading a JSON
// object; immutable afterwards, so any thread may read it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/models/PrivateBetaOperationStage.hpp"
#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class PrivateBetaCanonicalWriter;

class PrivateBetaOperationRequest {
  public:
    // The 19 keys of the request object, in the order the record knows them.
    static const std::vector<std::string>& keys();

    // Reads a decoded JSON object with exactly the 19 keys. Throws PrivateBetaOperationError
    // invalidValue for every refusal; no partial record exists.
    explicit PrivateBetaOperationRequest(const Json& json);

    // The request as a JSON object with the 19 keys; reads back to an equal request.
    Json json() const;
    // Appends the request's 19 canonical fields to a writer already opened with its profile.
    void appendCanonical(PrivateBetaCanonicalWriter& writer) const;

    // Equal when the two JSON forms are equal.
    bool operator==(const PrivateBetaOperationRequest& other) const;

    const std::string& requestID() const noexcept { return requestID_; }
    const std::string& recordingID() const noexcept { return recordingID_; }
    const std::string& pairingTranscriptSHA256() const noexcept { return pairingTranscriptSHA256_; }
    const std::string& senderDeviceKeyID() const noexcept { return senderDeviceKeyID_; }
    const std::string& recipientDeviceKeyID() const noexcept { return recipientDeviceKeyID_; }
    const std::string& clientTLSKeySHA256() const noexcept { return clientTLSKeySHA256_; }
    const std::string& serverTLSKeySHA256() const noexcept { return serverTLSKeySHA256_; }
    const std::string& requestedLanguage() const noexcept { return requestedLanguage_; }
    PrivateBetaOperationStage stage() const noexcept { return stage_; }
    std::int64_t durationMilliseconds() const noexcept { return durationMilliseconds_; }
    UtcMilliseconds createdAt() const noexcept { return createdAt_; }
    UtcMilliseconds expiresAt() const noexcept { return expiresAt_; }

  private:
    std::string requestID_;
    std::string recordingID_;
    std::string pairingTranscriptSHA256_;
    std::string senderDeviceKeyID_;
    std::string recipientDeviceKeyID_;
    std::string clientTLSKeySHA256_;
    std::string serverTLSKeySHA256_;
    std::string requestedLanguage_;
    PrivateBetaOperationStage stage_;
    std::int64_t durationMilliseconds_;
    UtcMilliseconds createdAt_;
    UtcMilliseconds expiresAt_;
};

// The exact integer of a decoded JSON value: a number, not a boolean, whose value is a whole
// signed 64-bit integer (42 and 42.0 give 42; 42.5, true, a text or null give nothing). Never
// throws.
std::optional<std::int64_t> exactInt(const Json* value) noexcept;

}  // namespace kavri
