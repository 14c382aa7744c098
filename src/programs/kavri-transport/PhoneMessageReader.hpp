#pragma once
// The phone's messages from the frames of one link, in the order they came: a chunk's envelope
// waits for the body frame after it. Two refusals of the codec are answered on the link rather
// than ending it, as the phone can act on them: a manifest, result request or import
// acknowledgement that is sound but whose own validity window has passed is refused "expired",
// and a recording record of an operation whose manifest the link does not hold is refused
// "invalid_message" (as is the computer's own "desktop_missing_chunks" sent by the phone for such
// an operation); both name the message's request. Any other refusal ends the link. One
// reader per link, on its reading thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "backend/host/PrivateBetaOperationFailureCode.hpp"
#include "backend/protocol/PrivateBetaOperationWireCodec.hpp"
#include "backend/protocol/PrivateBetaOperationWireMessage.hpp"

namespace kavri {

class PhoneMessageReader {
  public:
    // A message of the phone answered with a failure of this code, naming its request.
    struct Refusal {
        std::string requestID;
        PrivateBetaOperationFailureCode code;
        std::string messageType;  // the refused message's, as the phone wrote it
    };
    using Read = std::variant<PrivateBetaOperationWireMessage, Refusal>;

    // The message the frame completes, read at now against the manifests the link holds, or its
    // refusal; none for a chunk's envelope, whose body is the next frame. Throws
    // PrivateBetaOperationWireError for a frame or message that ends the link.
    std::optional<Read> take(std::span<const std::uint8_t> frame,
                             std::chrono::system_clock::time_point now,
                             const PrivateBetaOperationWireCodec::ManifestLookup& manifestFor);

  private:
    std::optional<std::vector<std::uint8_t>> envelope_;  // a chunk's, awaiting its body
};

}  // namespace kavri
