/*
 * Builds the result request either from time points or from a decoded JSON object, and refuses
 * anything outside the protocol through the shared wire-reading checks. Both constructors first
 * fill all four fields, with times as whole milliseconds. Both then run the same check against the
 * cut current time, so the two paths judge alike. json() writes the four fields back with times in
 * the UTC text.
 */
#include "backend/protocol/PrivateBetaOperationResultRequest.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/protocol/OperationWireReading.hpp"

namespace kavri {

using namespace wirerecord;

PrivateBetaOperationResultRequest::PrivateBetaOperationResultRequest(
    std::string requestID, std::string manifestSHA256,
    std::chrono::system_clock::time_point createdAt,
    std::chrono::system_clock::time_point expiresAt, std::chrono::system_clock::time_point now)
    : requestID_(std::move(requestID)),
      manifestSHA256_(std::move(manifestSHA256)),
      createdAt_(PrivateBetaOperationUTC::canonical(createdAt)),
      expiresAt_(PrivateBetaOperationUTC::canonical(expiresAt)) {
    // now is cut like the stored times, so 18:59:59.9996 compares as 18:59:59.999.
    check(PrivateBetaOperationUTC::canonical(now));
}

// Read times stay whole milliseconds: a text may name a year far beyond the range of the
// clock's finer time points.
void PrivateBetaOperationResultRequest::check(UtcMilliseconds now) const {
    requireRequestID(requestID_);
    requireDigest(manifestSHA256_);
    requireLifetime(createdAt_, expiresAt_);
    // Strictly earlier: a now equal to expiresAt is refused.
    require(now < expiresAt_);
}

PrivateBetaOperationResultRequest::PrivateBetaOperationResultRequest(
    const Json& json, std::chrono::system_clock::time_point now) {
    // Built once and shared by every read.
    static const KeySet keys = {"requestId", "manifestSha256", "createdAtUtc", "expiresAtUtc"};
    // Runs first, so a missing or extra key is refused before any member is read.
    requireKeys(json, keys);
    requestID_ = requireText(json, "requestId");
    manifestSHA256_ = requireText(json, "manifestSha256");
    createdAt_ = requireTime(json, "createdAtUtc");
    expiresAt_ = requireTime(json, "expiresAtUtc");
    check(PrivateBetaOperationUTC::canonical(now));
}

Json PrivateBetaOperationResultRequest::json() const {
    Json object = Json::object();
    object["requestId"] = requestID_;
    object["manifestSha256"] = manifestSHA256_;
    object["createdAtUtc"] = PrivateBetaOperationUTC::string(createdAt_);
    object["expiresAtUtc"] = PrivateBetaOperationUTC::string(expiresAt_);
    return object;
}

}  // namespace kavri
