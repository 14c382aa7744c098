#pragma once
// The payload of "mobile_recording_record": the sealed recording record the phone sends with the
// stages that carry one, read only against the operation's manifest, which declares its size and
// digest beforehand. The same object is kept as the operation's stored sealed record. An
// immutable value, safe to share between threads.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/Json.hpp"

namespace kavri {

class PrivateBetaAnalysisManifest;

class PrivateBetaEncryptedRecordingRecord {
  public:
    // Reads an object with exactly "version" (the operation version), "frameType"
    // ("recording_record"), "requestId" and "manifestSha256" (those of manifest), "ciphertext"
    // (canonical standard base64 of exactly the byte count the manifest's recording record
    // declares) and "ciphertextSha256" (the declared digest, which the bytes must have). A
    // manifest without a recording record refuses every object. Throws
    // PrivateBetaOperationWireError invalidMessage, without saying which test failed.
    PrivateBetaEncryptedRecordingRecord(const Json& json,
                                        const PrivateBetaAnalysisManifest& manifest);

    // The payload object; its digest is computed on each call.
    Json json() const;

    const std::string& requestID() const noexcept { return requestID_; }
    const std::string& manifestSHA256() const noexcept { return manifestSHA256_; }
    const std::vector<std::uint8_t>& ciphertext() const noexcept { return ciphertext_; }

    bool operator==(const PrivateBetaEncryptedRecordingRecord&) const = default;

  private:
    std::string requestID_;
    std::string manifestSHA256_;
    std::vector<std::uint8_t> ciphertext_;
};

}  // namespace kavri
