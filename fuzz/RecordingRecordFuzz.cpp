// Feeds arbitrary bytes to the recording record reader of a copy operation. Only the protocol's
// own refusals may leave it; an accepted record must carry the digest of exactly the bytes given,
// keep every bound, and read the same from the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "FuzzOperationRequest.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "backend/recordings/PrivateBetaRecordingRecord.hpp"
#include "platform/crypto/Sha256.hpp"

namespace {

const kavri::PrivateBetaOperationRequest& copyRequest() {
    static const kavri::PrivateBetaOperationRequest request =
        kavri::fuzzing::operationRequest("copy_recording");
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
