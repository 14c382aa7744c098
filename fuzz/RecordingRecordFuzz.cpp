// Feeds arbitrary bytes to the recording record reader of a copy operation. Only the protocol's
// own refusals may leave it; an accepted record must carry the digest of exactly the bytes given,
// keep every bound, and read the same from the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "backend/protocol/PrivateBetaOperationError.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "backend/protocol/PrivateBetaOperationWireError.hpp"
#include "backend/recordings/PrivateBetaRecordingRecord.hpp"
#include "platform/crypto/Sha256.hpp"

namespace {

const kavri::PrivateBetaOperationRequest& copyRequest() {
    static const kavri::PrivateBetaOperationRequest request(kavri::Json::parse(R"({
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
        "createdAtUtc": "2025-03-01T10:00:00.000Z", "expiresAtUtc": "2025-03-01T14:00:00.000Z"})"));
    return request;
}

using Record = kavri::PrivateBetaRecordingRecord;

std::optional<Record> read(std::span<const std::uint8_t> bytes) {
    try {
        return Record(bytes, copyRequest());
    } catch (const kavri::PrivateBetaOperationError&) {
    } catch (const kavri::PrivateBetaOperationWireError&) {
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto record = read(bytes);
    if (!record) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool bounded = record->transcriptRevisions().size() <= Record::maximumRevisions &&
                         record->outlines().size() <= Record::maximumOutlines &&
                         record->gaps().size() <= Record::maximumGaps &&
                         record->endedAtUtc() >= record->startedAtUtc() &&
                         record->recordingID() == copyRequest().recordingID();
    const auto again = read(bytes);
    if (!bounded || record->sha256Hex() != kavri::Sha256::hexDigest(text) || !again ||
        again->sha256Hex() != record->sha256Hex() || again->gaps() != record->gaps() ||
        again->transcriptRevisions() != record->transcriptRevisions() ||
        again->outlines() != record->outlines() || again->speakers() != record->speakers() ||
        again->origin() != record->origin()) {
        std::abort();
    }
    return 0;
}
