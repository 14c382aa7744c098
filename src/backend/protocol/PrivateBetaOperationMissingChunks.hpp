#pragma once
// The payload of "desktop_missing_chunks": which sealed audio chunks of an operation the computer
// still lacks and, when the manifest declares a sealed recording record, whether that record is
// still missing. Always read and built against the manifest the computer holds for the
// operation. An immutable value, safe to share between threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class PrivateBetaAnalysisManifest;

class PrivateBetaOperationMissingChunks {
  public:
    static constexpr std::string_view frameType = "missing_chunks";

    // Checks, in this order: recordingRecordMissing is given exactly when the manifest declares
    // a recording record; now (cut) is earlier than the request's expiry; createdAt (cut) is not
    // earlier than the request's creation and lies at most 32,400 s before its expiry; at most
    // 1,440 sequences, each from 0 to below the manifest's chunk count, strictly ascending (an
    // empty list is allowed). Takes the identifiers and expiry from the manifest. Throws
    // PrivateBetaOperationWireError invalidMessage.
    PrivateBetaOperationMissingChunks(const PrivateBetaAnalysisManifest& manifest,
                                      std::vector<std::int64_t> missingSequences,
                                      std::chrono::system_clock::time_point createdAt,
                                      std::chrono::system_clock::time_point now,
                                      std::optional<bool> recordingRecordMissing);
    // Reads a payload object against the manifest: exactly the seven keys "version",
    // "frameType", "requestId", "manifestSha256", "missingSequences", "createdAtUtc",
    // "expiresAtUtc", plus "recordingRecordMissing" (a JSON boolean) exactly when the manifest
    // declares a recording record; the constant words; the manifest's identifiers; an expiry
    // equal to the request's; every sequence an exact integer; then the checks above. Throws
    // invalidMessage.
    PrivateBetaOperationMissingChunks(const Json& json, const PrivateBetaAnalysisManifest& manifest,
                                      std::chrono::system_clock::time_point now);

    // The payload object; reads back to an equal record against the same manifest.
    Json json() const;

    const std::string& requestID() const noexcept { return requestID_; }
    const std::string& manifestSHA256() const noexcept { return manifestSHA256_; }
    const std::vector<std::int64_t>& missingSequences() const noexcept { return missingSequences_; }
    UtcMilliseconds createdAt() const noexcept { return createdAt_; }
    UtcMilliseconds expiresAt() const noexcept { return expiresAt_; }
    std::optional<bool> recordingRecordMissing() const noexcept { return recordingRecordMissing_; }

    bool operator==(const PrivateBetaOperationMissingChunks&) const = default;

  private:
    void check(const PrivateBetaAnalysisManifest& manifest, UtcMilliseconds now) const;

    std::string requestID_;
    std::string manifestSHA256_;
    std::vector<std::int64_t> missingSequences_;
    UtcMilliseconds createdAt_;
    UtcMilliseconds expiresAt_;
    std::optional<bool> recordingRecordMissing_;
};

}  // namespace kavri
