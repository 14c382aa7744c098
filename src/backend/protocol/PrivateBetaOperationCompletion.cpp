/*
 * Builds the completion payload in one of two ways: from a received import acknowledgement plus a
 * completion time, or by reading JSON. The first path cuts the time to whole milliseconds,
 * requires it to fall within the acknowledgement's window, and copies three identifiers and the
 * acknowledgement's canonical payload digest. The reader path checks only the shape of the five
 * strings and applies no window. json() writes the same five keys the reader requires.
 */
#include "backend/protocol/PrivateBetaOperationCompletion.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/protocol/OperationWireReading.hpp"
#include "backend/protocol/PrivateBetaOperationImportAcknowledgement.hpp"

namespace kavri {

using namespace wirerecord;

PrivateBetaOperationCompletion::PrivateBetaOperationCompletion(
    const PrivateBetaOperationImportAcknowledgement& acknowledgement,
    std::chrono::system_clock::time_point completedAt)
    : completedAt_(PrivateBetaOperationUTC::canonical(completedAt)) {
    require(completedAt_ >= acknowledgement.importedAt() &&
            completedAt_ <= acknowledgement.expiresAt());
    requestID_ = acknowledgement.requestID();
    manifestSHA256_ = acknowledgement.manifestSHA256();
    resultCiphertextSHA256_ = acknowledgement.resultCiphertextSHA256();
    importAcknowledgementSHA256_ = acknowledgement.canonicalPayloadSHA256();
}

PrivateBetaOperationCompletion::PrivateBetaOperationCompletion(const Json& json) {
    static const KeySet keys = {"requestId", "manifestSha256", "resultCiphertextSha256",
                                "importAckSha256", "completedAtUtc"};
    requireKeys(json, keys);
    // Every key is checked as text before any value is parsed, so a number or null in any field is
    // refused here.
    for (const auto& key : keys) requireText(json, key);
    // Time text without the millisecond digits is refused.
    completedAt_ = requireTime(json, "completedAtUtc");
    requestID_ = requireText(json, "requestId");
    manifestSHA256_ = requireText(json, "manifestSha256");
    resultCiphertextSHA256_ = requireText(json, "resultCiphertextSha256");
    importAcknowledgementSHA256_ = requireText(json, "importAckSha256");
    // The format checks come only after all five fields are read: the request id needs 32
    // lower-case hex digits and each digest needs 64.
    requireRequestID(requestID_);
    requireDigest(manifestSHA256_);
    requireDigest(resultCiphertextSHA256_);
    requireDigest(importAcknowledgementSHA256_);
}

Json PrivateBetaOperationCompletion::json() const {
    Json object = Json::object();
    object["requestId"] = requestID_;
    object["manifestSha256"] = manifestSHA256_;
    object["resultCiphertextSha256"] = resultCiphertextSHA256_;
    object["importAckSha256"] = importAcknowledgementSHA256_;
    object["completedAtUtc"] = PrivateBetaOperationUTC::string(completedAt_);
    return object;
}

}  // namespace kavri
