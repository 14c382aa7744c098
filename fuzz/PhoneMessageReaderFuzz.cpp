// Hands the phone's message reader the frames of a link in any order, of any kind, read at any of
// a few times, while the link holds the two fuzz manifests or not. The input is a run of records:
// a control byte, then a frame as the wire carries it (a 4-byte big-endian length and that many
// bytes; the last frame may be cut short and so be ill-framed). The control byte chooses the time
// (bits 0-2), whether the link holds the manifest with a recording record (bit 3) and the one
// without (bit 4), and whether a manifest the reader answers is then held too (bit 5), as the link
// holds one its store admitted.
//
// Every answer is checked against the wire codec and the envelope's own JSON: only wire errors
// leave the reader, and they end the link (the next frame starts a new one, as a phone that
// reconnects); a chunk's envelope answers nothing and its body frame completes it; a recording
// record or missing-chunks message naming a request the link does not hold is refused
// "invalid_message" with that request; a windowed message that is sound but read at or after its
// own expiry is refused "expired" with its request; a message is answered exactly when the codec
// takes it.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "FuzzAnalysisManifests.hpp"
#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"
#include "backend/protocol/PrivateBetaOperationWireCodec.hpp"
#include "backend/protocol/PrivateBetaOperationWireProtocol.hpp"
#include "programs/kavri-transport/PhoneMessageReader.hpp"

namespace {

using namespace kavri;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::system_clock;
using Codec = PrivateBetaOperationWireCodec;
using Message = PrivateBetaOperationWireMessage;
using Reader = PhoneMessageReader;
using WireError = PrivateBetaOperationWireError;
using Code = PrivateBetaOperationFailureCode;

constexpr std::uint8_t holdsCopyManifest = 8;
constexpr std::uint8_t holdsTranscriptionManifest = 16;
constexpr std::uint8_t holdsAnsweredManifests = 32;

// The times a frame is read at: inside the fuzz manifests' windows, at and past their end, before
// their requests were made and at the clock's epoch.
Clock::time_point timeOf(std::uint8_t control) {
    static constexpr std::array<std::int64_t, 8> milliseconds = {
        1'740'826'800'000,  // 2025-03-01T11:00:00.000Z
        1'740'837'599'999,  // 13:59:59.999, the manifests' last moment
        1'740'837'600'000,  // 14:00, their end
        1'740'916'800'000,  // 2025-03-02T12:00
        1'740'819'600'000,  // 2025-03-01T09:00, before the requests were made
        1'740'823'200'000,  // 10:00, when they were made
        4'102'444'800'000,  // 2100-01-01
        0,
    };
    return Clock::time_point(std::chrono::milliseconds(milliseconds[control & 7]));
}

bool isOneOf(std::string_view type, std::initializer_list<std::string_view> types) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

bool needsManifest(std::string_view type) {
    return isOneOf(type, {"mobile_recording_record", "desktop_missing_chunks"});
}

bool hasWindow(std::string_view type) {
    return isOneOf(type, {"mobile_manifest", "mobile_result_request", "mobile_import_ack"});
}

// The member at key of an object, or null (for a value that is no object too).
const Json* memberOf(const Json* object, const char* key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

const std::string* textAt(const Json* object, const char* key) {
    const Json* member = memberOf(object, key);
    return member != nullptr && member->is_string() ? member->get_ptr<const std::string*>()
                                                    : nullptr;
}

// A frame's envelope, when it holds one with a text message type.
struct Envelope {
    std::string type;
    Json payload;

    // The object that carries the message's request and window: a manifest's request.
    const Json* windowed() const {
        return type == "mobile_manifest" ? memberOf(&payload, "request") : &payload;
    }
};

std::optional<Envelope> envelopeOf(std::span<const std::uint8_t> frame) {
    try {
        const auto bytes = PrivateBetaOperationFrameCodec::payloadOf(frame);
        const Json document = StrictOperationJSON::decode(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        const std::string* type = textAt(&document, "messageType");
        const Json* payload = memberOf(&document, "payload");
        if (type == nullptr || payload == nullptr) return std::nullopt;
        return Envelope{*type, *payload};
    } catch (const WireError&) {
        return std::nullopt;
    }
}

bool decodes(std::span<const std::uint8_t> frame, Clock::time_point now,
             const Codec::ManifestLookup& manifestFor) {
    try {
        Codec::decode(frame, now, manifestFor, std::nullopt);
        return true;
    } catch (const WireError&) {
        return false;
    }
}

// The request a link that holds no manifest for it must refuse "invalid_message", if any.
std::optional<std::string> unheldRequestOf(const Envelope& envelope,
                                           const Codec::ManifestLookup& manifestFor) {
    if (!needsManifest(envelope.type)) return std::nullopt;
    const std::string* requestID = textAt(&envelope.payload, "requestId");
    if (requestID == nullptr || manifestFor(*requestID) != nullptr) return std::nullopt;
    return *requestID;
}

// The request a reader must refuse "expired", if any: the message is sound in the last
// millisecond of its window and now is at or past its end.
std::optional<std::string> expiredRequestOf(const Envelope& envelope,
                                            std::span<const std::uint8_t> frame,
                                            Clock::time_point now,
                                            const Codec::ManifestLookup& manifestFor) {
    if (!hasWindow(envelope.type)) return std::nullopt;
    const std::string* requestID = textAt(envelope.windowed(), "requestId");
    const std::string* expiresAt = textAt(envelope.windowed(), "expiresAtUtc");
    if (requestID == nullptr || expiresAt == nullptr) return std::nullopt;
    const auto end = PrivateBetaOperationUTC::date(*expiresAt);
    if (!end || PrivateBetaOperationUTC::canonical(now) < *end) return std::nullopt;
    // The reader tells an expired message from an unsound one by reading it at the clock's
    // epoch, so a window that ended by then ends the link like any unsound message (no phone's
    // clock makes one).
    if (*end <= UtcMilliseconds()) return std::nullopt;
    const auto lastMoment = Clock::time_point(*end - std::chrono::milliseconds(1));
    if (!decodes(frame, lastMoment, manifestFor)) return std::nullopt;
    return *requestID;
}

// What a reader must answer for a whole message without a body: a refusal, or the message when
// the codec takes it (none when the link must end).
struct Expected {
    std::optional<Reader::Refusal> refusal;
    bool message = false;
};

Expected expectedFor(const Envelope& envelope, std::span<const std::uint8_t> frame,
                     Clock::time_point now, const Codec::ManifestLookup& manifestFor) {
    if (auto unheld = unheldRequestOf(envelope, manifestFor))
        return {Reader::Refusal{std::move(*unheld), Code::invalidMessage, envelope.type}, false};
    if (decodes(frame, now, manifestFor)) return {std::nullopt, true};
    if (auto expired = expiredRequestOf(envelope, frame, now, manifestFor))
        return {Reader::Refusal{std::move(*expired), Code::expired, envelope.type}, false};
    return {};
}

// One link: its reader, the chunk envelope it must be holding and the manifests it was
// answered.
struct Link {
    Reader reader;
    std::optional<Bytes> envelope;
    std::map<std::string, PrivateBetaAnalysisManifest, std::less<>> answered;
};

class LinkDriver {
  public:
    void feed(std::span<const std::uint8_t> frame, std::uint8_t control) {
        const auto now = timeOf(control);
        const Codec::ManifestLookup manifestFor = [&](const std::string& requestID) {
            return held(requestID, control);
        };
        std::optional<Reader::Read> read;
        try {
            read = link_.reader.take(frame, now, manifestFor);
        } catch (const WireError& error) {
            mustEnd(error, frame, now, manifestFor);
            link_ = Link{};
            return;
        } catch (...) {
            __builtin_trap();
        }
        if (link_.envelope) return mustCompleteChunk(read, frame);
        const auto envelope = envelopeOf(frame);
        if (!envelope) __builtin_trap();
        if (PrivateBetaOperationWireProtocol::carriesBody(envelope->type)) {
            if (read) __builtin_trap();
            link_.envelope.emplace(frame.begin(), frame.end());
            return;
        }
        if (!read) __builtin_trap();
        mustAnswer(*read, expectedFor(*envelope, frame, now, manifestFor));
        if (const auto* message = std::get_if<Message>(&*read)) {
            mustBeWithinWindow(*envelope, *message, now);
            if (control & holdsAnsweredManifests) keep(*message);
        }
    }

  private:
    const PrivateBetaAnalysisManifest* held(const std::string& requestID,
                                            std::uint8_t control) const {
        const auto& copy = fuzzing::manifestWithRecordingRecord();
        const auto& transcription = fuzzing::manifestWithoutRecordingRecord();
        if ((control & holdsCopyManifest) && requestID == copy.request().requestID()) return &copy;
        if ((control & holdsTranscriptionManifest) &&
            requestID == transcription.request().requestID())
            return &transcription;
        const auto found = link_.answered.find(requestID);
        return found == link_.answered.end() ? nullptr : &found->second;
    }

    void keep(const Message& message) {
        if (message.kind() != Message::Case::mobileManifest) return;
        const auto& manifest = message.record<PrivateBetaAnalysisManifest>();
        link_.answered.insert_or_assign(manifest.request().requestID(), manifest);
    }

    // The body frame of the held chunk envelope: the chunk message, or the end of the link.
    void mustCompleteChunk(const std::optional<Reader::Read>& read,
                           std::span<const std::uint8_t> frame) {
        const Bytes envelope = std::move(*link_.envelope);
        link_.envelope.reset();
        const auto* message = read ? std::get_if<Message>(&*read) : nullptr;
        if (message == nullptr) __builtin_trap();
        if (message->kind() != Message::Case::mobileChunk &&
            message->kind() != Message::Case::desktopChunk)
            __builtin_trap();
        const auto expected = envelopeOf(envelope);
        if (!expected || expected->type != message->messageType()) __builtin_trap();
        const Bytes body = PrivateBetaOperationFrameCodec::decodeBody(frame);
        if (message->body() == nullptr || *message->body() != body) __builtin_trap();
    }

    // The reader ended the link: the codec must refuse what it refused, with the same case for
    // the frame or envelope that carriesBody refuses, and nothing the phone should hear about.
    void mustEnd(const WireError& error, std::span<const std::uint8_t> frame, Clock::time_point now,
                 const Codec::ManifestLookup& manifestFor) const {
        if (link_.envelope) {
            try {
                Codec::decode(*link_.envelope, now, manifestFor,
                              PrivateBetaOperationFrameCodec::decodeBody(frame));
            } catch (const WireError&) {
                return;
            }
            __builtin_trap();
        }
        try {
            if (Codec::carriesBody(frame)) __builtin_trap();
        } catch (const WireError& refused) {
            if (refused.kind() != error.kind()) __builtin_trap();
            return;
        }
        const auto envelope = envelopeOf(frame);
        if (!envelope) __builtin_trap();
        const Expected expected = expectedFor(*envelope, frame, now, manifestFor);
        if (expected.refusal || expected.message) __builtin_trap();
    }

    static void mustAnswer(const Reader::Read& read, const Expected& expected) {
        if (const auto* refusal = std::get_if<Reader::Refusal>(&read)) {
            if (!expected.refusal || refusal->requestID != expected.refusal->requestID ||
                refusal->code != expected.refusal->code ||
                refusal->messageType != expected.refusal->messageType)
                __builtin_trap();
        } else if (!expected.message) {
            __builtin_trap();
        }
    }

    // A message answered as taken names the envelope's type and, when windowed, was read before
    // its window's end.
    static void mustBeWithinWindow(const Envelope& envelope, const Message& message,
                                   Clock::time_point now) {
        if (message.messageType() != envelope.type) __builtin_trap();
        if (!hasWindow(envelope.type)) return;
        const std::string* expiresAt = textAt(envelope.windowed(), "expiresAtUtc");
        const auto end = expiresAt ? PrivateBetaOperationUTC::date(*expiresAt) : std::nullopt;
        if (!end || PrivateBetaOperationUTC::canonical(now) >= *end) __builtin_trap();
    }

    Link link_;
};

// The next record's control byte and frame, each frame in an allocation of its own size so that
// a read past its end is caught.
std::optional<std::pair<std::uint8_t, Bytes>> nextRecord(std::span<const std::uint8_t>& input) {
    constexpr std::size_t header = 1 + PrivateBetaOperationWireProtocol::frameHeaderBytes;
    if (input.size() < header) return std::nullopt;
    const std::size_t announced = (std::size_t{input[1]} << 24) | (std::size_t{input[2]} << 16) |
                                  (std::size_t{input[3]} << 8) | input[4];
    const std::size_t size = header + std::min(announced, input.size() - header);
    Bytes frame(input.begin() + 1, input.begin() + static_cast<std::ptrdiff_t>(size));
    const std::uint8_t control = input[0];
    input = input.subspan(size);
    return std::pair(control, std::move(frame));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    LinkDriver driver;
    while (auto record = nextRecord(input)) driver.feed(record->second, record->first);
    return 0;
}
