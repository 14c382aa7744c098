#pragma once
// The operation wire's fixed values: frame limits, the message types and which of them carry a
// body frame, the keys of the service advertisement's TXT record, the progress scale and the
// domain word of the import acknowledgement. Pure values; any thread.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/models/EngineProgress.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"

namespace kavri {

struct PrivateBetaOperationWireProtocol {
    // The length prefix of every frame.
    static constexpr std::size_t frameHeaderBytes = 4;
    // The largest envelope payload, and the largest frame payload the accumulator admits.
    static constexpr std::size_t maximumEnvelopeBytes = 23'068'764;
    // The largest body: 960,000 bytes of sealed audio and the 16-byte tag.
    static constexpr std::size_t maximumBodyBytes = 960'016;
    // The most progress units a job reports: bounds the total of an engine's progress and the
    // completed count bound into the associated data of provisional lines.
    static constexpr std::int64_t maximumProgressUnits = 10'000;
    // The progress interval of a paused job, in seconds; published for the sender.
    static constexpr double pausedProgressInterval = 20.0;
    static constexpr std::string_view TXTVersionKey = "v";
    static constexpr std::string_view TXTCapabilityKey = "cap";
    static constexpr std::string_view TXTCapability = "transcription";
    // The domain word of the phone's signed import acknowledgement.
    static constexpr std::string_view importAcknowledgementDomain =
        "kavri.private-beta-result-import-ack.v1";

    // Every message type of the wire; a "mobile_" type is sent by the phone, a "desktop_" type
    // by the computer.
    static constexpr std::array<std::string_view, 20> wireMessageTypes = {"mobile_manifest",
                                                                          "desktop_missing_chunks",
                                                                          "mobile_chunk",
                                                                          "mobile_recording_record",
                                                                          "mobile_result_request",
                                                                          "desktop_progress",
                                                                          "desktop_result",
                                                                          "desktop_chunk",
                                                                          "mobile_import_ack",
                                                                          "completion",
                                                                          "failure",
                                                                          "mobile_refresh",
                                                                          "desktop_refresh",
                                                                          "mobile_pause",
                                                                          "mobile_resume",
                                                                          "mobile_remove",
                                                                          "desktop_removed",
                                                                          "mobile_copy_status",
                                                                          "mobile_withdraw",
                                                                          "desktop_withdrawn"};
    // The message types whose envelope frame is followed by a body frame.
    static constexpr std::array<std::string_view, 2> bodyMessageTypes = {"mobile_chunk",
                                                                         "desktop_chunk"};

    // True when messageType is one of bodyMessageTypes.
    static constexpr bool carriesBody(std::string_view messageType) {
        return std::find(bodyMessageTypes.begin(), bodyMessageTypes.end(), messageType) !=
               bodyMessageTypes.end();
    }
};

static_assert(PrivateBetaOperationWireProtocol::maximumProgressUnits ==
              EngineProgress::maximumTotal);
static_assert(static_cast<std::int64_t>(PrivateBetaOperationWireProtocol::maximumBodyBytes) ==
              PrivateBetaOperationProtocol::maximumChunkCiphertextBytes);

}  // namespace kavri
