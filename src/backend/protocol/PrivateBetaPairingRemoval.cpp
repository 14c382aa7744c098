/*
 * Reads and writes the pairing-removal payload and keeps the pairing-refresh payload as received.
 * Both removal constructors end in check(), so each removal passes the same identifier rules
 * whether it was built from strings or read from JSON. json() writes exactly the keys the reader
 * demands, so a written removal reads back equal under the same frame type.
 */
#include "backend/protocol/PrivateBetaPairingRemoval.hpp"

#include <nlohmann/json.hpp>

#include "backend/protocol/OperationWireReading.hpp"

namespace kavri {

using namespace wirerecord;

PrivateBetaPairingRemoval::PrivateBetaPairingRemoval(std::string sessionID,
                                                     std::string transcriptSHA256,
                                                     std::string mobileDeviceKeyID)
    : sessionID_(std::move(sessionID)),
      transcriptSHA256_(std::move(transcriptSHA256)),
      mobileDeviceKeyID_(std::move(mobileDeviceKeyID)) {
    // The strings are stored first and checked afterwards, so a value that fails check() throws
    // from the constructor and is never observable.
    check();
}

void PrivateBetaPairingRemoval::check() const {
    requireRequestID(sessionID_);
    requireDigest(transcriptSHA256_);
    requireDigest(mobileDeviceKeyID_);
}

// Both the version and frameType must match exactly. A request object read with the response frame
// type is refused even though its layout is the same.
PrivateBetaPairingRemoval::PrivateBetaPairingRemoval(const Json& json, std::string_view frameType) {
    static const KeySet keys = {"version", "frameType", "sessionId", "transcriptSha256",
                                "mobileDeviceKeyId"};
    // The key set is checked before any value, so missing or extra keys are refused before a
    // wrongly typed value is looked at.
    requireKeys(json, keys);
    requireConstant(json, "version", version);
    requireConstant(json, "frameType", frameType);
    sessionID_ = requireText(json, "sessionId");
    transcriptSHA256_ = requireText(json, "transcriptSha256");
    mobileDeviceKeyID_ = requireText(json, "mobileDeviceKeyId");
    // Values are read as texts first, then checked together, the same way as the string
    // constructor.
    check();
}

// The frame type is given by the caller because the object itself does not say whether it is a
// request or a response.
Json PrivateBetaPairingRemoval::json(std::string_view frameType) const {
    Json object = Json::object();
    object["version"] = std::string(version);
    object["frameType"] = std::string(frameType);
    object["sessionId"] = sessionID_;
    object["transcriptSha256"] = transcriptSHA256_;
    object["mobileDeviceKeyId"] = mobileDeviceKeyID_;
    return object;
}

// All three texts must match exactly; one differing field, such as a wrong phone key, is enough to
// answer false.
bool PrivateBetaPairingRemoval::names(std::string_view sessionID, std::string_view transcriptSHA256,
                                      std::string_view mobileDeviceKeyID) const noexcept {
    return sessionID_ == sessionID && transcriptSHA256_ == transcriptSHA256 &&
           mobileDeviceKeyID_ == mobileDeviceKeyID;
}

// The object is held through a shared pointer to a const value, so copies of the payload share one
// unchangeable object rather than duplicating it.
PrivateBetaPairingRefreshPayload::PrivateBetaPairingRefreshPayload(Json json,
                                                                   std::string_view frameType)
    : json_(std::make_shared<const Json>(std::move(json))) {
    // The object shape is checked before the lookups, so an array or a scalar is refused as a
    // message error.
    require(json_->is_object());
    requireConstant(*json_, "version", version);
    requireConstant(*json_, "frameType", frameType);
}

}  // namespace kavri
