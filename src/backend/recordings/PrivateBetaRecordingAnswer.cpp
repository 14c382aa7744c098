/*
 * Builds the envelope that each manifest-based answer carries, and writes any answer's plaintext
 * as its own fields overlaid with the five envelope keys and serialized with sorted keys.
 */
#include "backend/recordings/PrivateBetaRecordingAnswer.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "platform/json/JsonWriter.hpp"

namespace kavri {

RecordingAnswerEnvelope RecordingAnswerEnvelope::of(
    const PrivateBetaAnalysisManifest& manifest, std::chrono::system_clock::time_point createdAt) {
    // canonical cuts the time to whole milliseconds, so 11:00:00.007 and 999 microseconds becomes
    // 11:00:00.007.
    return {manifest.request().requestID(), manifest.request().recordingID(),
            manifest.manifestSHA256(), PrivateBetaOperationUTC::canonical(createdAt)};
}

std::string PrivateBetaRecordingAnswer::plaintext() const {
    Json merged = answerFields();
    // The envelope keys are set after the answer's own fields, so a field of the same name is
    // overwritten.
    merged["version"] = std::string(answerVersion());
    merged["requestId"] = requestID();
    merged["recordingId"] = recordingID();
    merged["manifestSha256"] = manifestSHA256();
    merged["createdAtUtc"] = PrivateBetaOperationUTC::string(createdAt());
    return JsonWriter::sortedBareSlashes(merged);
}

}  // namespace kavri
