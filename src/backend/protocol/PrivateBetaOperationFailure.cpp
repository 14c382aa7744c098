/*
 * Holds a failure payload, built either from values or from its JSON object, and writes it back as
 * JSON. Both constructors end in check, so a record exists only when its request ID and lifetime
 * are valid and the given now is before expiry. Times are stored cut to whole milliseconds, and
 * json() writes them in that form.
 */
#include "backend/protocol/PrivateBetaOperationFailure.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/protocol/OperationWireReading.hpp"

namespace kavri {

using namespace wirerecord;

PrivateBetaOperationFailure::PrivateBetaOperationFailure(
    std::string requestID, PrivateBetaOperationFailureCode code,
    std::chrono::system_clock::time_point createdAt,
    std::chrono::system_clock::time_point expiresAt, std::chrono::system_clock::time_point now)
    : requestID_(std::move(requestID)),
      code_(code),
      createdAt_(PrivateBetaOperationUTC::canonical(createdAt)),
      expiresAt_(PrivateBetaOperationUTC::canonical(expiresAt)) {
    // now is only checked, not stored, so a record kept after construction may hold an expiry that
    // has since passed.
    check(PrivateBetaOperationUTC::canonical(now));
}

void PrivateBetaOperationFailure::check(UtcMilliseconds now) const {
    requireRequestID(requestID_);
    requireLifetime(createdAt_, expiresAt_);
    require(now < expiresAt_);
}

PrivateBetaOperationFailure::PrivateBetaOperationFailure(
    const Json& json, std::chrono::system_clock::time_point now) {
    // The key set must match exactly: an extra key such as "version" is refused, and so is a
    // missing one.
    static const KeySet keys = {"requestId", "code", "createdAtUtc", "expiresAtUtc"};
    requireKeys(json, keys);
    requestID_ = requireText(json, "requestId");
    const auto code = PrivateBetaOperationFailureCodes::fromRawValue(requireText(json, "code"));
    // An unknown word, or one in different case, leaves code empty and refuses the payload.
    require(code.has_value());
    code_ = *code;
    createdAt_ = requireTime(json, "createdAtUtc");
    expiresAt_ = requireTime(json, "expiresAtUtc");
    check(PrivateBetaOperationUTC::canonical(now));
}

Json PrivateBetaOperationFailure::json() const {
    Json object = Json::object();
    object["requestId"] = requestID_;
    object["code"] = std::string(PrivateBetaOperationFailureCodes::rawValue(code_));
    object["createdAtUtc"] = PrivateBetaOperationUTC::string(createdAt_);
    object["expiresAtUtc"] = PrivateBetaOperationUTC::string(expiresAt_);
    return object;
}

}  // namespace kavri
