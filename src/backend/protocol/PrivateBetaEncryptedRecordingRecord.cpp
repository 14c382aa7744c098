/*
 * Reads and writes the sealed recording record payload, checking it strictly against the
 * operation's manifest, which fixes its request, manifest digest, exact ciphertext size and
 * ciphertext digest. The constructor runs its checks in a fixed order and stores its fields only
 * once all of them pass; json() writes the same six members back, recomputing the ciphertext
 * digest from the stored bytes.
 */
#include "backend/protocol/PrivateBetaEncryptedRecordingRecord.hpp"

#include <nlohmann/json.hpp>

#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/OperationWireReading.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"
#include "platform/text/Base64.hpp"

namespace kavri {

using namespace wirerecord;

namespace {
constexpr std::string_view frameType = "recording_record";
}

PrivateBetaEncryptedRecordingRecord::PrivateBetaEncryptedRecordingRecord(
    const Json& json, const PrivateBetaAnalysisManifest& manifest) {
    static const KeySet keys = {"version",        "frameType",  "requestId",
                                "manifestSha256", "ciphertext", "ciphertextSha256"};
    requireKeys(json, keys);
    requireConstant(json, "version", PrivateBetaOperationProtocol::operationVersion);
    requireConstant(json, "frameType", frameType);
    requireConstant(json, "requestId", manifest.request().requestID());
    requireConstant(json, "manifestSha256", manifest.manifestSHA256());
    const auto& descriptor = manifest.recordingRecord();
    // A manifest without a recording record refuses here, before any ciphertext is decoded.
    require(descriptor.has_value());
    const auto byteCount = static_cast<std::size_t>(descriptor->ciphertextByteCount());
    // Minimum and maximum are equal, so the decoded bytes must number exactly the declared count.
    auto ciphertext = requireBase64(json, "ciphertext", byteCount, byteCount);
    requireConstant(json, "ciphertextSha256", descriptor->ciphertextSHA256());
    // The previous check tests the member's text; this one hashes the bytes, so other bytes of the
    // declared size that carry the declared digest text are still refused.
    require(operationrecord::sha256Hex(ciphertext) == descriptor->ciphertextSHA256());
    requestID_ = manifest.request().requestID();
    manifestSHA256_ = manifest.manifestSHA256();
    ciphertext_ = std::move(ciphertext);
}

Json PrivateBetaEncryptedRecordingRecord::json() const {
    Json object = Json::object();
    object["version"] = std::string(PrivateBetaOperationProtocol::operationVersion);
    object["frameType"] = std::string(frameType);
    object["requestId"] = requestID_;
    object["manifestSha256"] = manifestSHA256_;
    object["ciphertext"] = base64Encode(ciphertext_);
    object["ciphertextSha256"] = operationrecord::sha256Hex(ciphertext_);
    return object;
}

}  // namespace kavri
