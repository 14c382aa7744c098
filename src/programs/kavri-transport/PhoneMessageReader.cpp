#include "programs/kavri-transport/PhoneMessageReader.hpp"

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"
#include "backend/protocol/PrivateBetaOperationImportAcknowledgement.hpp"
#include "backend/protocol/PrivateBetaOperationResultRequest.hpp"

namespace kavri {

namespace phonemessagereader {

using Codec = PrivateBetaOperationWireCodec;
using Message = PrivateBetaOperationWireMessage;
using Clock = std::chrono::system_clock;

struct Window {
    std::string requestID;
    UtcMilliseconds expiresAt;
};

// The request and expiry of a message that carries a validity window of its own.
std::optional<Window> windowOf(const Message& message) {
    switch (message.kind()) {
        case Message::Case::mobileManifest: {
            const auto& request = message.record<PrivateBetaAnalysisManifest>().request();
            return Window{request.requestID(), request.expiresAt()};
        }
        case Message::Case::mobileResultRequest: {
            const auto& asked = message.record<PrivateBetaOperationResultRequest>();
            return Window{asked.requestID(), asked.expiresAt()};
        }
        case Message::Case::mobileImportAcknowledgement: {
            const auto& acknowledgement =
                message.record<PrivateBetaOperationImportAcknowledgement>();
            return Window{acknowledgement.requestID(), acknowledgement.expiresAt()};
        }
        default:
            return std::nullopt;
    }
}

// The request a message names when nothing but its window, passed at now, refused it. The
// readers test a time only against the end of a message's window, so a message read at the
// start of the clock's epoch is refused for nothing else.
std::optional<std::string> expiredRequestOf(std::span<const std::uint8_t> frame,
                                            Clock::time_point now,
                                            const Codec::ManifestLookup& manifestFor) {
    std::optional<Window> window;
    try {
        window = windowOf(Codec::decode(frame, Clock::time_point(), manifestFor, std::nullopt));
    } catch (const PrivateBetaOperationWireError&) {
        return std::nullopt;
    }
    if (!window || PrivateBetaOperationUTC::canonical(now) < window->expiresAt) {
        return std::nullopt;
    }
    return std::move(window->requestID);
}

}  // namespace phonemessagereader

using namespace phonemessagereader;

std::optional<PhoneMessageReader::Read> PhoneMessageReader::take(
    std::span<const std::uint8_t> frame, Clock::time_point now,
    const Codec::ManifestLookup& manifestFor) {
    if (envelope_) {
        auto body = PrivateBetaOperationFrameCodec::decodeBody(frame);
        const auto envelope = std::move(*envelope_);
        envelope_.reset();
        return Read(Codec::decode(envelope, now, manifestFor, std::move(body)));
    }
    if (Codec::carriesBody(frame)) {
        envelope_.emplace(frame.begin(), frame.end());
        return std::nullopt;
    }
    // The codec asks for a manifest only for the message that needs one, and refuses the message
    // when none is held.
    std::optional<std::string> unheld;
    const auto held = [&](const std::string& requestID) {
        const auto* manifest = manifestFor(requestID);
        if (manifest == nullptr) unheld = requestID;
        return manifest;
    };
    try {
        return Read(Codec::decode(frame, now, held, std::nullopt));
    } catch (const PrivateBetaOperationWireError& error) {
        if (error.kind() != PrivateBetaOperationWireError::Case::invalidMessage) throw;
        // The envelope was read before the refusal, so its type reads again.
        if (unheld)
            return Read(Refusal{std::move(*unheld), PrivateBetaOperationFailureCode::invalidMessage,
                                Codec::messageType(frame)});
        if (auto expired = expiredRequestOf(frame, now, manifestFor)) {
            return Read(Refusal{std::move(*expired), PrivateBetaOperationFailureCode::expired,
                                Codec::messageType(frame)});
        }
        throw;
    }
}

}  // namespace kavri
