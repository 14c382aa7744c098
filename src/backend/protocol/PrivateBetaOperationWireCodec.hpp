#pragma once
// The operation wire's codec: a message becomes an envelope frame ({"messageType", "payload",
// "version"} written with sorted keys) and, for the two chunk messages, a body frame; an envelope
// frame and its body become a validated message. Pure functions, any thread.
//
// A receiver feeds the stream to a PrivateBetaOperationFrameAccumulator and, for each envelope
// frame, asks carriesBody; when true, the next frame is the body: it unwraps it with
// PrivateBetaOperationFrameCodec::decodeBody and passes it to decode.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/protocol/PrivateBetaOperationWireMessage.hpp"

namespace kavri {

struct PrivateBetaOperationWireCodec {
    // The bytes of the whole message (one or two frames), to be written as one unit. Throws
    // PrivateBetaOperationWireError invalidFrame for an envelope or body out of its frame's
    // bounds, and JsonWriteError for a payload that has no JSON text.
    static std::vector<std::uint8_t> encode(const PrivateBetaOperationWireMessage& message);
    // As encode, written into buffer (emptied first), so that a sender of large messages reuses
    // memory already in use rather than fresh pages.
    static std::vector<std::uint8_t> encode(const PrivateBetaOperationWireMessage& message,
                                            std::vector<std::uint8_t> buffer);

    // Whether the envelope frame's message type is followed by a body frame; a type outside the
    // wire answers false. Throws invalidFrame (the frame) or invalidMessage (the envelope).
    static bool carriesBody(std::span<const std::uint8_t> frame);
    // The envelope frame's message type as written, a type outside the wire included. Throws as
    // carriesBody.
    static std::string messageType(std::span<const std::uint8_t> frame);

    // The message of a whole envelope frame, read at now, against the manifest the receiver holds
    // for the operation (null when none), with the unwrapped body of the following frame
    // (exactly for the two chunk messages). Throws PrivateBetaOperationWireError: invalidFrame
    // from the frame layer only; invalidMessage for the envelope, a misplaced or missing body, an
    // unknown type, a missing manifest and any refusal of the payload's reader; expired only
    // when a reader throws it.
    static PrivateBetaOperationWireMessage decode(std::span<const std::uint8_t> frame,
                                                  std::chrono::system_clock::time_point now,
                                                  const PrivateBetaAnalysisManifest* manifest,
                                                  std::optional<std::vector<std::uint8_t>> body);
    // As above, for a receiver that holds many operations: the manifest is looked up by the
    // payload's "requestId" (manifestFor answers null when none is held), only for the messages
    // that need one.
    using ManifestLookup =
        std::function<const PrivateBetaAnalysisManifest*(const std::string& requestID)>;
    static PrivateBetaOperationWireMessage decode(std::span<const std::uint8_t> frame,
                                                  std::chrono::system_clock::time_point now,
                                                  const ManifestLookup& manifestFor,
                                                  std::optional<std::vector<std::uint8_t>> body);
};

}  // namespace kavri
