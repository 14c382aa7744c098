#pragma once
// For benchmarks: the JSON of an operation request of a given stage, an hour of audio long, that
// the request reader accepts.

#include <nlohmann/json.hpp>
#include <string>

#include "platform/json/Json.hpp"

namespace kavri::bench {

inline Json operationRequestJson(const char* stage) {
    Json json = Json::object();
    json["version"] = "kavri.private-beta-operation.v1";
    json["frameType"] = "request";
    json["requestId"] = std::string(32, '1');
    json["recordingId"] = std::string(32, '2');
    json["pairingTranscriptSha256"] = std::string(64, '3');
    json["senderDeviceKeyId"] = std::string(64, '4');
    json["recipientDeviceKeyId"] = std::string(64, '5');
    json["senderRole"] = "mobile";
    json["recipientRole"] = "desktop_companion";
    json["clientTlsKeySha256"] = std::string(64, '6');
    json["serverTlsKeySha256"] = std::string(64, '7');
    json["operationalAlpn"] = "kavri-companion/1";
    json["applicationAeadProfile"] = "aes-256-gcm-v1";
    json["keyWrapProfile"] = "p256-hkdf-sha256-aes-256-gcm-v1";
    json["requestedLanguage"] = "en-GB";
    json["stage"] = stage;
    json["durationMilliseconds"] = 3'600'000;
    json["createdAtUtc"] = "2025-03-01T10:00:00.000Z";
    json["expiresAtUtc"] = "2025-03-01T14:00:00.000Z";
    return json;
}

}  // namespace kavri::bench
