#pragma once
// For fuzz targets: an operation request of a given stage, read once per stage by the request
// reader. Its recording identifier is the one the seed records of testdata/fuzz carry.

#include <nlohmann/json.hpp>

#include "backend/protocol/PrivateBetaOperationRequest.hpp"

namespace kavri::fuzzing {

inline PrivateBetaOperationRequest operationRequest(const char* stage) {
    Json json = Json::parse(R"({
        "version": "kavri.private-beta-operation.v1", "frameType": "request",
        "requestId": "3d4befee5a5e155c95b071d2dfae12d1",
        "recordingId": "57265fedb49fc330a604110b1775283c",
        "pairingTranscriptSha256": "3cdd61f2ae55dd41f2f9539feb084dbdd819d12e1c93c369b02ff4c59d2e1fa0",
        "senderDeviceKeyId": "059f5d50a67a9eb5a6f2786092d55478131925bd2368d7d61952ae1a260a7980",
        "recipientDeviceKeyId": "649501e5c237d5e40d8e7e6ab7dfa35b73ff395e2c08cda363aa51d2ab535de1",
        "senderRole": "mobile", "recipientRole": "desktop_companion",
        "clientTlsKeySha256": "b3a68326b7f9f9a5b3afc5ca43d075a8ac8bb2819454c021757c0ce89f31efda",
        "serverTlsKeySha256": "e0b3a1503fb88b7f2fc9b27ac35748c3ecde02c6e39f524b5d83be28723a2cb0",
        "operationalAlpn": "kavri-companion/1", "applicationAeadProfile": "aes-256-gcm-v1",
        "keyWrapProfile": "p256-hkdf-sha256-aes-256-gcm-v1", "requestedLanguage": "da-DK",
        "stage": "copy_recording", "durationMilliseconds": 1010,
        "createdAtUtc": "2025-03-01T10:00:00.000Z", "expiresAtUtc": "2025-03-01T14:00:00.000Z"})");
    json["stage"] = stage;
    return PrivateBetaOperationRequest(json);
}

}  // namespace kavri::fuzzing
