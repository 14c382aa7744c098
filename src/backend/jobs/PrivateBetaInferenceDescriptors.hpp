#pragma once
// The documents that cross between the transport program and the inference program: the job
// handed over, the result handed back and each progress report of a running job. Each is one
// JSON object with the contract's "version", written compact with sorted keys and "/" escaped,
// at most 1,024 bytes (a sealed-lines report at most maximumLinesDescriptorBytes). Plain values;
// any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "backend/jobs/PrivateBetaInferenceUpdate.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

// The largest document of every kind but sealed lines.
inline constexpr std::size_t inferenceDocumentMaximumBytes = 1'024;

// The object of a document: refuses empty bytes and bytes beyond maximumBytes before parsing,
// then anything the strict operation reader refuses and any object whose key set is not exactly
// keys. Throws PrivateBetaOperationError::invalidValue for every refusal.
Json inferenceDecode(std::string_view bytes, const operationrecord::KeySet& keys,
                     std::size_t maximumBytes);

// The job handed to the inference program.
class PrivateBetaInferenceJobDescriptor {
  public:
    // A 32-digit request identifier and a 64-digit manifest digest, lower-case hexadecimal.
    // Throws PrivateBetaOperationError::invalidValue.
    PrivateBetaInferenceJobDescriptor(std::string requestID, std::string manifestSHA256);

    // Keys "version", "requestId", "manifestSha256". Throws PrivateBetaOperationError
    // invalidValue for a document beyond the limit; a JsonWriteError passes through.
    std::string encode() const;
    // Throws PrivateBetaOperationError::invalidValue for every refusal.
    static PrivateBetaInferenceJobDescriptor decode(std::string_view bytes);

    const std::string& requestID() const noexcept { return requestID_; }
    const std::string& manifestSHA256() const noexcept { return manifestSHA256_; }
    bool operator==(const PrivateBetaInferenceJobDescriptor&) const = default;

  private:
    std::string requestID_;
    std::string manifestSHA256_;
};

// The result handed back when a job succeeds.
class PrivateBetaInferenceResultDescriptor {
  public:
    // As the job, and the 64-digit digest of the sealed result's ciphertext. Throws
    // PrivateBetaOperationError::invalidValue.
    PrivateBetaInferenceResultDescriptor(std::string requestID, std::string manifestSHA256,
                                         std::string ciphertextSHA256);

    // Keys "version", "requestId", "manifestSha256", "ciphertextSha256"; throws as the job's.
    std::string encode() const;
    // Throws PrivateBetaOperationError::invalidValue for every refusal.
    static PrivateBetaInferenceResultDescriptor decode(std::string_view bytes);

    const std::string& requestID() const noexcept { return requestID_; }
    const std::string& manifestSHA256() const noexcept { return manifestSHA256_; }
    const std::string& ciphertextSHA256() const noexcept { return ciphertextSHA256_; }
    bool operator==(const PrivateBetaInferenceResultDescriptor&) const = default;

  private:
    std::string requestID_;
    std::string manifestSHA256_;
    std::string ciphertextSHA256_;
};

// One progress report of a running job.
class PrivateBetaInferenceProgressDescriptor {
  public:
    // The base64 length of the largest sealed lines (5,592,408) and 1,024 bytes more. The
    // document's escaped "/" take two bytes each, so the largest lines may still be refused.
    static constexpr std::size_t maximumLinesDescriptorBytes = 5'593'432;

    // Throws PrivateBetaOperationError::invalidValue unless the identifier is 32 lower-case
    // hexadecimal digits.
    PrivateBetaInferenceProgressDescriptor(std::string requestID,
                                           PrivateBetaInferenceUpdate update);
    // The same with engine units as the update.
    PrivateBetaInferenceProgressDescriptor(std::string requestID, EngineProgress progress);

    // "version", "requestId" and the update's keys: "completedUnits" and "totalUnits";
    // "linesCompleted", "linesNonce" and "linesCiphertext"; "computerBusy"; "openRouterLine";
    // "turn"; "modelHold" (the hold's word or "released"). Throws PrivateBetaOperationError
    // invalidValue beyond the limit; a JsonWriteError passes through.
    std::string encode() const;
    // Parses once and reads the update by the key set found, answering as trying the six key
    // sets in turn (busy, cloud line, turn, model hold, lines, units) would. Throws
    // PrivateBetaOperationError::invalidValue, or KavriRulesError::refused for sealed lines and
    // model holds that do not read, and the sealed lines' own refusal.
    static PrivateBetaInferenceProgressDescriptor decode(std::string_view bytes);

    const std::string& requestID() const noexcept { return requestID_; }
    const PrivateBetaInferenceUpdate& update() const noexcept { return update_; }
    bool operator==(const PrivateBetaInferenceProgressDescriptor&) const = default;

  private:
    std::string requestID_;
    PrivateBetaInferenceUpdate update_;
};

}  // namespace kavri
