/*
 * Builds and reads the job request and the withdrawal answer; each is checked on construction and
 * written back with exactly the keys its reader requires.
 */
#include "backend/protocol/PrivateBetaOperationJobRequest.hpp"

#include <nlohmann/json.hpp>

#include "backend/protocol/OperationWireReading.hpp"

namespace kavri {

using namespace wirerecord;

PrivateBetaOperationJobRequest::PrivateBetaOperationJobRequest(std::string requestID)
    : requestID_(std::move(requestID)) {
    requireRequestID(requestID_);
}

// The lambda runs before delegation, so the exact key set and the string type are checked first;
// the delegated constructor then checks the form of the request id.
PrivateBetaOperationJobRequest::PrivateBetaOperationJobRequest(const Json& json)
    : PrivateBetaOperationJobRequest([&] {
          static const KeySet keys = {"requestId"};
          requireKeys(json, keys);
          return requireText(json, "requestId");
      }()) {}

Json PrivateBetaOperationJobRequest::json() const {
    Json object = Json::object();
    object["requestId"] = requestID_;
    return object;
}

PrivateBetaOperationWithdrawn::PrivateBetaOperationWithdrawn(std::string requestID, bool started)
    : requestID_(std::move(requestID)), started_(started) {
    requireRequestID(requestID_);
}

PrivateBetaOperationWithdrawn::PrivateBetaOperationWithdrawn(const Json& json)
    : PrivateBetaOperationWithdrawn([&] {
          static const KeySet keys = {"requestId", "started"};
          requireKeys(json, keys);
          std::string requestID = requireText(json, "requestId");
          return PrivateBetaOperationWithdrawn(std::move(requestID),
                                               requireBoolean(json, "started"));
      }()) {}

Json PrivateBetaOperationWithdrawn::json() const {
    Json object = Json::object();
    object["requestId"] = requestID_;
    object["started"] = started_;
    return object;
}

}  // namespace kavri
