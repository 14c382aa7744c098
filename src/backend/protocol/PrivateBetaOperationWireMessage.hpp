#pragma once
// One message of the operation wire: its case (which fixes the message type) and its payload
// record. Messages have no equality of their own. An immutable value, safe to share between
// threads.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/protocol/PrivateBetaAnalysisChunk.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/protocol/PrivateBetaCopyStatus.hpp"
#include "backend/protocol/PrivateBetaEncryptedRecordingRecord.hpp"
#include "backend/protocol/PrivateBetaEncryptedResult.hpp"
#include "backend/protocol/PrivateBetaFetchedChunk.hpp"
#include "backend/protocol/PrivateBetaOperationCompletion.hpp"
#include "backend/protocol/PrivateBetaOperationFailure.hpp"
#include "backend/protocol/PrivateBetaOperationImportAcknowledgement.hpp"
#include "backend/protocol/PrivateBetaOperationJobRequest.hpp"
#include "backend/protocol/PrivateBetaOperationMissingChunks.hpp"
#include "backend/protocol/PrivateBetaOperationProgress.hpp"
#include "backend/protocol/PrivateBetaOperationResultRequest.hpp"
#include "backend/protocol/PrivateBetaPairingRemoval.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

class PrivateBetaOperationWireMessage {
  public:
    // In the order of PrivateBetaOperationWireProtocol::wireMessageTypes.
    enum class Case {
        mobileManifest,
        desktopMissingChunks,
        mobileChunk,
        mobileRecordingRecord,
        mobileResultRequest,
        desktopProgress,
        desktopResult,
        desktopChunk,
        mobileImportAcknowledgement,
        completion,
        failure,
        mobileRefresh,
        desktopRefresh,
        mobilePause,
        mobileResume,
        mobileRemove,
        desktopRemoved,
        mobileCopyStatus,
        mobileWithdraw,
        desktopWithdrawn,
    };
    static constexpr std::size_t caseCount = 20;

    using Payload =
        std::variant<PrivateBetaAnalysisManifest, PrivateBetaOperationMissingChunks,
                     PrivateBetaAnalysisChunk, PrivateBetaEncryptedRecordingRecord,
                     PrivateBetaOperationResultRequest, PrivateBetaOperationProgress,
                     PrivateBetaEncryptedResult, PrivateBetaFetchedChunk,
                     PrivateBetaOperationImportAcknowledgement, PrivateBetaOperationCompletion,
                     PrivateBetaOperationFailure, PrivateBetaPairingRefreshPayload,
                     PrivateBetaOperationJobRequest, PrivateBetaPairingRemoval,
                     PrivateBetaCopyStatus, PrivateBetaOperationWithdrawn>;

    // A message of the given case carrying its payload record (a job request for the three job
    // cases, a removal or refresh for both of theirs; a refresh payload must carry the case's
    // frame type). Throws PrivateBetaOperationWireError invalidMessage for a payload of another
    // record.
    PrivateBetaOperationWireMessage(Case kind, Payload payload);

    Case kind() const noexcept { return kind_; }
    const Payload& payload() const noexcept { return payload_; }
    // The record; throws std::bad_variant_access when the message carries another one.
    template <typename Record>
    const Record& record() const {
        return std::get<Record>(payload_);
    }

    // The message type of the case.
    std::string_view messageType() const noexcept;
    // The payload object of the envelope: the record's own object (the refresh object unchanged;
    // a removal with the case's frame type). Never holds the body.
    Json payloadJSON() const;
    // The body that follows the envelope (a chunk's ciphertext), or null for the cases that
    // carry none.
    const std::vector<std::uint8_t>* body() const noexcept;

  private:
    Case kind_;
    Payload payload_;
};

}  // namespace kavri
