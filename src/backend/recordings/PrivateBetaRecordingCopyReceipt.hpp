#pragma once
// The answer to copy_recording, update_recording and delete_recording: which operation the
// computer took in and the digest of the record bytes it now keeps (the empty-input digest after
// a deletion). An immutable value; any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "backend/recordings/PrivateBetaRecordingAnswer.hpp"

namespace kavri {

class PrivateBetaRecordingRecord;

class PrivateBetaRecordingCopyReceipt : public ManifestRecordingAnswer {
  public:
    static constexpr std::string_view version = "kavri.recording-copy-receipt.v1";
    // SHA-256 of zero bytes, computed once.
    static const std::string& deletedRecordSHA256();

    // record is the accepted record, or null after a deletion. Never throws but for memory.
    PrivateBetaRecordingCopyReceipt(const PrivateBetaAnalysisManifest& manifest,
                                    const PrivateBetaRecordingRecord* record,
                                    std::chrono::system_clock::time_point createdAt);

    const std::string& analysisPlaintextSHA256() const noexcept { return analysisPlaintextSHA256_; }
    const std::string& recordingRecordSHA256() const noexcept { return recordingRecordSHA256_; }

    std::string_view answerVersion() const override { return version; }
    // "analysisPlaintextSha256" and "recordingRecordSha256".
    Json answerFields() const override;

  private:
    std::string analysisPlaintextSHA256_;
    std::string recordingRecordSHA256_;
};

}  // namespace kavri
