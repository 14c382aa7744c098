/*
 * Reads, writes and canonically encodes the phone's operation request. The JSON constructor checks
 * the exact key set first, then every field's type and fixed word. After that come the formats,
 * the distinctness rules, and the duration and lifetime bounds. Fields are stored only after all
 * checks pass; any failure throws invalidValue. json() writes the stored fields together with the
 * constant words, appendCanonical writes them in the order keys() lists, and equality compares the
 * written JSON.
 */
#include "backend/protocol/PrivateBetaOperationRequest.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/host/CompanionValidation.hpp"
#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaCanonicalWriter.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"
#include "platform/json/JsonMember.hpp"

namespace kavri {

namespace {

// Fixed words of this frame. They are checked on reading and written from here, never stored.
constexpr std::string_view frameType = "request";
constexpr std::string_view senderRole = "mobile";
constexpr std::string_view recipientRole = "desktop_companion";

// Every refusal throws the same invalidValue, so a caller cannot tell which check failed.
[[noreturn]] void refuse() {
    throw PrivateBetaOperationError::invalidValue();
}

void require(bool condition) {
    if (!condition) refuse();
}

// The member of an object whose key set is already checked.
const Json& field(const Json& object, const char* key) {
    return *member(object, key);
}

bool isString(const Json& object, const char* key) {
    return field(object, key).is_string();
}

// Returns false for a non-string value instead of throwing.
bool isStringEqual(const Json& object, const char* key, std::string_view expected) {
    const Json& value = field(object, key);
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// get_ref throws a library type error on a non-string, so every call here comes after an isString
// check of the same key.
const std::string& text(const Json& object, const char* key) {
    return field(object, key).get_ref<const std::string&>();
}

// Equal size plus every expected key present means exactly these keys, because a JSON object holds
// each key once; a non-object fails at the first test.
bool hasExactlyTheKeys(const Json& object) {
    const auto& keys = PrivateBetaOperationRequest::keys();
    return object.is_object() && object.size() == keys.size() &&
           std::all_of(keys.begin(), keys.end(),
                       [&](const std::string& key) { return object.contains(key); });
}

// A non-string or unparsable time is refused.
UtcMilliseconds time(const Json& object, const char* key) {
    require(isString(object, key));
    const auto parsed = PrivateBetaOperationUTC::date(text(object, key));
    require(parsed.has_value());
    return *parsed;
}

// The longest span from creation to expiry, in exact milliseconds: the duration floored at one
// hour, plus five hours. Comparing whole milliseconds avoids rounding at the boundary.
std::int64_t requestLifetimeMilliseconds(std::int64_t durationMilliseconds) {
    // Example: 1,800,000 ms is floored to 3,600,000 and gives 21,600,000; the maximum of
    // 14,400,000 gives 32,400,000, which is maximumRequestLifetime in milliseconds.
    return std::max<std::int64_t>(durationMilliseconds, 3'600'000) + 18'000'000;
}

}  // namespace

// Built once. appendCanonical writes the fields in this same order.
const std::vector<std::string>& PrivateBetaOperationRequest::keys() {
    static const std::vector<std::string> all = {
        "version",
        "frameType",
        "requestId",
        "recordingId",
        "pairingTranscriptSha256",
        "senderDeviceKeyId",
        "recipientDeviceKeyId",
        "senderRole",
        "recipientRole",
        "clientTlsKeySha256",
        "serverTlsKeySha256",
        "operationalAlpn",
        "applicationAeadProfile",
        "keyWrapProfile",
        "requestedLanguage",
        "stage",
        "durationMilliseconds",
        "createdAtUtc",
        "expiresAtUtc",
    };
    return all;
}

// The checks run in the protocol's fixed order; the first that fails ends the reading.
PrivateBetaOperationRequest::PrivateBetaOperationRequest(const Json& json) {
    // Type checks and fixed words come before format checks; the text() calls below rely on these
    // type checks.
    require(hasExactlyTheKeys(json));
    require(isStringEqual(json, "version", PrivateBetaOperationProtocol::operationVersion));
    require(isStringEqual(json, "frameType", frameType));
    // Checks only the type here; lengths and hex digits are checked after every type has passed.
    for (const char* key : {"requestId", "recordingId", "pairingTranscriptSha256",
                            "senderDeviceKeyId", "recipientDeviceKeyId"}) {
        require(isString(json, key));
    }
    require(isStringEqual(json, "senderRole", senderRole));
    require(isStringEqual(json, "recipientRole", recipientRole));
    require(isString(json, "clientTlsKeySha256") && isString(json, "serverTlsKeySha256"));
    require(isStringEqual(json, "operationalAlpn", PrivateBetaOperationProtocol::operationalALPN));
    require(isStringEqual(json, "applicationAeadProfile",
                          PrivateBetaOperationProtocol::applicationAEADProfile));
    require(isStringEqual(json, "keyWrapProfile", PrivateBetaOperationProtocol::keyWrapProfile));
    require(isString(json, "requestedLanguage"));
    require(isString(json, "stage"));
    const auto stage = PrivateBetaOperationStages::fromRawValue(text(json, "stage"));
    require(stage.has_value());
    // Must be an exact integer; its range is checked later.
    const auto duration = exactInt(member(json, "durationMilliseconds"));
    require(duration.has_value());
    const UtcMilliseconds createdAt = time(json, "createdAtUtc");
    const UtcMilliseconds expiresAt = time(json, "expiresAtUtc");

    // Ids are 32 lower-case hex digits; digests and key ids are 64.
    require(CompanionValidation::isLowerHex(text(json, "requestId"), 32));
    require(CompanionValidation::isLowerHex(text(json, "recordingId"), 32));
    for (const char* key : {"pairingTranscriptSha256", "senderDeviceKeyId", "recipientDeviceKeyId",
                            "clientTlsKeySha256", "serverTlsKeySha256"}) {
        require(CompanionValidation::isLowerHex(text(json, key), 64));
    }
    // A request sent from one device key to itself, or with the same TLS key at both ends, is
    // refused.
    require(text(json, "senderDeviceKeyId") != text(json, "recipientDeviceKeyId"));
    require(text(json, "clientTlsKeySha256") != text(json, "serverTlsKeySha256"));
    require(
        PrivateBetaOperationProtocol::requestedLocales().contains(text(json, "requestedLanguage")));
    // Zero and negative durations are refused, as is anything longer than four hours.
    require(*duration >= 1 &&
            *duration <= PrivateBetaOperationProtocol::maximumDurationMilliseconds);
    require(expiresAt > createdAt);
    // Example: a 30-minute request created at time T may expire at most 21,600,000 ms after T; one
    // millisecond more is refused.
    require((expiresAt - createdAt).count() <= requestLifetimeMilliseconds(*duration));

    // Stored only after every check has passed.
    requestID_ = text(json, "requestId");
    recordingID_ = text(json, "recordingId");
    pairingTranscriptSHA256_ = text(json, "pairingTranscriptSha256");
    senderDeviceKeyID_ = text(json, "senderDeviceKeyId");
    recipientDeviceKeyID_ = text(json, "recipientDeviceKeyId");
    clientTLSKeySHA256_ = text(json, "clientTlsKeySha256");
    serverTLSKeySHA256_ = text(json, "serverTlsKeySha256");
    requestedLanguage_ = text(json, "requestedLanguage");
    stage_ = *stage;
    durationMilliseconds_ = *duration;
    createdAt_ = createdAt;
    expiresAt_ = expiresAt;
}

// The constant words come from the protocol, not from what was read. Reading checked them equal to
// these, so rereading this object gives an equal request.
Json PrivateBetaOperationRequest::json() const {
    Json object = Json::object();
    object["version"] = PrivateBetaOperationProtocol::operationVersion;
    object["frameType"] = frameType;
    object["requestId"] = requestID_;
    object["recordingId"] = recordingID_;
    object["pairingTranscriptSha256"] = pairingTranscriptSHA256_;
    object["senderDeviceKeyId"] = senderDeviceKeyID_;
    object["recipientDeviceKeyId"] = recipientDeviceKeyID_;
    object["senderRole"] = senderRole;
    object["recipientRole"] = recipientRole;
    object["clientTlsKeySha256"] = clientTLSKeySHA256_;
    object["serverTlsKeySha256"] = serverTLSKeySHA256_;
    object["operationalAlpn"] = PrivateBetaOperationProtocol::operationalALPN;
    object["applicationAeadProfile"] = PrivateBetaOperationProtocol::applicationAEADProfile;
    object["keyWrapProfile"] = PrivateBetaOperationProtocol::keyWrapProfile;
    object["requestedLanguage"] = requestedLanguage_;
    object["stage"] = PrivateBetaOperationStages::rawValue(stage_);
    object["durationMilliseconds"] = durationMilliseconds_;
    object["createdAtUtc"] = PrivateBetaOperationUTC::string(createdAt_);
    object["expiresAtUtc"] = PrivateBetaOperationUTC::string(expiresAt_);
    return object;
}

// Writes the fields in keys() order; any reordering would change the encoded bytes.
void PrivateBetaOperationRequest::appendCanonical(PrivateBetaCanonicalWriter& writer) const {
    writer.addString(PrivateBetaOperationProtocol::operationVersion);
    writer.addString(frameType);
    writer.addString(requestID_);
    writer.addString(recordingID_);
    writer.addString(pairingTranscriptSHA256_);
    writer.addString(senderDeviceKeyID_);
    writer.addString(recipientDeviceKeyID_);
    writer.addString(senderRole);
    writer.addString(recipientRole);
    writer.addString(clientTLSKeySHA256_);
    writer.addString(serverTLSKeySHA256_);
    writer.addString(PrivateBetaOperationProtocol::operationalALPN);
    writer.addString(PrivateBetaOperationProtocol::applicationAEADProfile);
    writer.addString(PrivateBetaOperationProtocol::keyWrapProfile);
    writer.addString(requestedLanguage_);
    writer.addString(PrivateBetaOperationStages::rawValue(stage_));
    // The reader admits only durations of at least 1 ms, so the conversion keeps the value.
    writer.addUInt64(static_cast<std::uint64_t>(durationMilliseconds_));
    writer.addString(PrivateBetaOperationUTC::string(createdAt_));
    writer.addString(PrivateBetaOperationUTC::string(expiresAt_));
}

// Compares the written JSON, so the stage and the times are compared in their written forms.
bool PrivateBetaOperationRequest::operator==(const PrivateBetaOperationRequest& other) const {
    return OperationJSONEquality::same(json(), other.json());
}

// The reader uses this for durationMilliseconds.
std::optional<std::int64_t> exactInt(const Json* value) noexcept {
    return operationInt(value);
}

}  // namespace kavri
