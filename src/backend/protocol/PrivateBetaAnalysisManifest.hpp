#pragma once
// The analysis manifest: the first thing the phone sends for a sealed operation, binding the
// request, the shape and digest of the sealed audio, the wrapped request key, every chunk to
// come and, for the stages that carry one, the sealed recording record. An immutable value,
// safe to share between threads.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/protocol/PrivateBetaAnalysisChunkDescriptor.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "backend/protocol/PrivateBetaRecordingRecordDescriptor.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

class PrivateBetaAnalysisManifest {
  public:
    // The request key sealed for the pair: 32 bytes of ciphertext and the 16-byte tag.
    using WrappedRequestKey = std::array<std::uint8_t, 48>;

    // The eleven keys every manifest has; "recordingRecord" is not among them.
    static const std::set<std::string, std::less<>>& keys();

    // Reads a manifest object and tests it against its request, the current time and the
    // constructions of the sealed operation (nonces, associated-data digests, contiguous chunks,
    // exact sizes). Throws PrivateBetaOperationError::invalidValue for every refusal; from the
    // request's expiry on, every manifest of it is refused.
    PrivateBetaAnalysisManifest(const Json& json, std::chrono::system_clock::time_point now);

    const PrivateBetaOperationRequest& request() const noexcept { return request_; }
    std::int64_t sampleRateHz() const noexcept { return sampleRateHz_; }
    std::int64_t channelCount() const noexcept { return channelCount_; }
    std::int64_t frameCount() const noexcept { return frameCount_; }
    const std::string& analysisPlaintextSHA256() const noexcept { return analysisPlaintextSHA256_; }
    const WrappedRequestKey& wrappedRequestKey() const noexcept { return wrappedRequestKey_; }
    const PrivateBetaOperationNonce& keyWrapNonce() const noexcept { return keyWrapNonce_; }
    const std::string& keyWrapAADSHA256() const noexcept { return keyWrapAADSHA256_; }
    // Element i describes the chunk of sequence i.
    const std::vector<PrivateBetaAnalysisChunkDescriptor>& chunks() const noexcept {
        return chunks_;
    }
    const std::optional<PrivateBetaRecordingRecordDescriptor>& recordingRecord() const noexcept {
        return recordingRecord_;
    }

    // The object that reads back to an equal manifest while the request has not expired.
    Json json() const;
    // The lower-case hexadecimal SHA-256 of the manifest's canonical bytes; computed once, when
    // the manifest is read.
    const std::string& manifestSHA256() const noexcept { return manifestSHA256_; }

    // json() as the platform's JSON writer spells it: the bytes a manifest is stored as. Written
    // when first asked for and shared by copies, so that checking many chunks against one
    // manifest writes it once. Any thread.
    const std::string& recordJSON() const;

    // Equal digests and equal JSON objects.
    bool operator==(const PrivateBetaAnalysisManifest& other) const;

  private:
    struct Fields;
    explicit PrivateBetaAnalysisManifest(Fields fields);
    std::string computeManifestSHA256() const;

    PrivateBetaOperationRequest request_;
    std::int64_t sampleRateHz_ = 0;
    std::int64_t channelCount_ = 1;
    std::int64_t frameCount_ = 0;
    std::string analysisPlaintextSHA256_;
    WrappedRequestKey wrappedRequestKey_{};
    PrivateBetaOperationNonce keyWrapNonce_{};
    std::string keyWrapAADSHA256_;
    std::vector<PrivateBetaAnalysisChunkDescriptor> chunks_;
    std::optional<PrivateBetaRecordingRecordDescriptor> recordingRecord_;
    std::string manifestSHA256_;

    // Copies share the written bytes, which depend on the value alone; a move copies too, so a
    // moved-from manifest still answers.
    struct WrittenRecord {
        struct Bytes {
            std::once_flag once;
            std::string text;
        };
        WrittenRecord() = default;
        WrittenRecord(const WrittenRecord&) = default;
        WrittenRecord& operator=(const WrittenRecord&) = default;
        std::shared_ptr<Bytes> bytes = std::make_shared<Bytes>();
    };
    WrittenRecord written_;
};

}  // namespace kavri
