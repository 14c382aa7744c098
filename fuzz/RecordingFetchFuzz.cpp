// Feeds arbitrary bytes to the fetch request reader. Only the protocol's own refusals may leave
// it; an accepted request names no chunk or one from 0 to 4,095, equals the request built from
// that value, and its range of sequences stays inside one operation's share.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "backend/protocol/PrivateBetaOperationError.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "backend/protocol/PrivateBetaOperationWireError.hpp"
#include "backend/recordings/PrivateBetaRecordingFetch.hpp"

namespace {

const kavri::PrivateBetaOperationRequest& fetchRequest() {
    static const kavri::PrivateBetaOperationRequest request(kavri::Json::parse(R"({
        "version": "kavri.private-beta-operation.v1", "frameType": "request",
        "requestId": "dde07a214c18726d2deb92574bceae6d",
        "recordingId": "07fd1bba9462561fcd2926fe8b350016",
        "pairingTranscriptSha256": "28bd82ec37e5013eb7de5d08358e72d34ecfaa58ddf1cde580730a3247b20f54",
        "senderDeviceKeyId": "1f063b9d54f49c6a89460660bda87cf30f2cbc07612043445b8af5f9eff0a39b",
        "recipientDeviceKeyId": "fcd2f7a6b0923b69053661c64652f08bb2d27fe8797e84aa09b4d8aac61d3c78",
        "senderRole": "mobile", "recipientRole": "desktop_companion",
        "clientTlsKeySha256": "e0c8e9d3a02aaa61f684a9c95d1a8a0099a8a688036ab1f0dccf2e8a5db75ccf",
        "serverTlsKeySha256": "804ccc0616883d2b5bd82d0ebd48d64dbcd87f5a0a48d94d98fc89757718f4a8",
        "operationalAlpn": "kavri-companion/1", "applicationAeadProfile": "aes-256-gcm-v1",
        "keyWrapProfile": "p256-hkdf-sha256-aes-256-gcm-v1", "requestedLanguage": "da-DK",
        "stage": "fetch_recording", "durationMilliseconds": 60000,
        "createdAtUtc": "2025-03-01T10:00:00.000Z", "expiresAtUtc": "2025-03-01T14:00:00.000Z"})"));
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Fetch = kavri::PrivateBetaRecordingFetch;
    std::optional<Fetch> fetch;
    try {
        fetch.emplace(std::span<const std::uint8_t>(data, size), fetchRequest());
    } catch (const kavri::PrivateBetaOperationError&) {
        return 0;
    } catch (const kavri::PrivateBetaOperationWireError&) {
        return 0;
    }
    const auto first = fetch->firstChunk();
    if (size > Fetch::maximumPlaintextBytes) std::abort();
    if (first && (*first < 0 || *first >= Fetch::maximumChunkCount)) std::abort();
    if (!(Fetch(first) == *fetch)) std::abort();
    const auto range = fetch->sequences(Fetch::maximumChunkCount);
    if (range.length() < 0 || range.length() > Fetch::chunksPerOperation) std::abort();
    if (first && range.start != *first) std::abort();
    return 0;
}
