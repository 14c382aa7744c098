/*
 * Builds the receipt for a copy, update or delete from two digests: the analysis plaintext digest
 * taken from the manifest and the digest of the record now kept. answerFields writes both.
 */
#include "backend/recordings/PrivateBetaRecordingCopyReceipt.hpp"

#include <nlohmann/json.hpp>

#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/recordings/PrivateBetaRecordingRecord.hpp"
#include "platform/crypto/Sha256.hpp"

namespace kavri {

const std::string& PrivateBetaRecordingCopyReceipt::deletedRecordSHA256() {
    // Initialized once, on first call; the constructor takes this zero-byte digest when record is
    // null.
    static const std::string digest = Sha256::hexDigest({});
    return digest;
}

PrivateBetaRecordingCopyReceipt::PrivateBetaRecordingCopyReceipt(
    const PrivateBetaAnalysisManifest& manifest, const PrivateBetaRecordingRecord* record,
    std::chrono::system_clock::time_point createdAt)
    : ManifestRecordingAnswer(manifest, createdAt),
      analysisPlaintextSHA256_(manifest.analysisPlaintextSHA256()),
      recordingRecordSHA256_(record ? record->sha256Hex() : deletedRecordSHA256()) {}

Json PrivateBetaRecordingCopyReceipt::answerFields() const {
    Json fields = Json::object();
    fields["analysisPlaintextSha256"] = analysisPlaintextSHA256_;
    fields["recordingRecordSha256"] = recordingRecordSHA256_;
    return fields;
}

}  // namespace kavri
