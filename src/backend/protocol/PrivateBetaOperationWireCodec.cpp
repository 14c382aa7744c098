/*
 * Turns a wire message into bytes and back. Encoding writes an envelope of version, message type
 * and payload as one frame, followed by a body frame for the two chunk messages. Decoding unwraps
 * and checks the envelope, then requires a body exactly when the type calls for one. It then finds
 * the type's position in Wire::wireMessageTypes and uses that position both to pick a reader row
 * and as the message's case. Each row names its payload reader and whether it needs the
 * operation's manifest, which is looked up by the payload's requestId before the reader runs.
 */
#include "backend/protocol/PrivateBetaOperationWireCodec.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationWireReading.hpp"
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"
#include "backend/protocol/PrivateBetaOperationWireProtocol.hpp"
#include "platform/json/JsonWriter.hpp"

namespace kavri {

namespace {

using Message = PrivateBetaOperationWireMessage;
using Payload = Message::Payload;
using Wire = PrivateBetaOperationWireProtocol;
using Clock = std::chrono::system_clock;
using Bytes = std::vector<std::uint8_t>;
using wirerecord::require;

// Everything a reader may need beyond the payload JSON. manifest is non-null only for rows that
// need it, and body is empty when no body frame came.
struct Inputs {
    Clock::time_point now;
    const PrivateBetaAnalysisManifest* manifest;
    Bytes body;
};

using Reader = Payload (*)(const Json&, Inputs&);

// needsManifest makes decode look up and require a manifest before read is called.
struct Row {
    bool needsManifest;
    Reader read;
};

using Removal = PrivateBetaPairingRemoval;
using Refresh = PrivateBetaPairingRefreshPayload;

// One row per case, in the order of the cases and of Wire::wireMessageTypes.
const std::array<Row, Message::caseCount> rows = {{
    {false,
     [](const Json& j, Inputs& in) -> Payload { return PrivateBetaAnalysisManifest(j, in.now); }},
    {true,
     [](const Json& j, Inputs& in) -> Payload {
         // decode has already required a non-null manifest for this row, so the dereference has a
         // manifest behind it.
         return PrivateBetaOperationMissingChunks(j, *in.manifest, in.now);
     }},
    {false,
     [](const Json& j, Inputs& in) -> Payload {
         // The body moves into the chunk record; each decode calls exactly one reader, so the body
         // is taken once.
         return PrivateBetaAnalysisChunk(j, std::move(in.body));
     }},
    {true,
     [](const Json& j, Inputs& in) -> Payload {
         return PrivateBetaEncryptedRecordingRecord(j, *in.manifest);
     }},
    {false,
     [](const Json& j, Inputs& in) -> Payload {
         return PrivateBetaOperationResultRequest(j, in.now);
     }},
    {false, [](const Json& j, Inputs&) -> Payload { return PrivateBetaOperationProgress(j); }},
    {false,
     [](const Json& j, Inputs& in) -> Payload { return PrivateBetaEncryptedResult(j, in.now); }},
    {false,
     [](const Json& j, Inputs& in) -> Payload {
         return PrivateBetaFetchedChunk(j, std::move(in.body));
     }},
    {false,
     [](const Json& j, Inputs& in) -> Payload {
         return PrivateBetaOperationImportAcknowledgement(j, in.now);
     }},
    {false, [](const Json& j, Inputs&) -> Payload { return PrivateBetaOperationCompletion(j); }},
    {false,
     [](const Json& j, Inputs& in) -> Payload { return PrivateBetaOperationFailure(j, in.now); }},
    {false,
     [](const Json& j, Inputs&) -> Payload { return Refresh(j, Refresh::requestFrameType); }},
    {false,
     [](const Json& j, Inputs&) -> Payload { return Refresh(j, Refresh::responseFrameType); }},
    {false, [](const Json& j, Inputs&) -> Payload { return PrivateBetaOperationJobRequest(j); }},
    {false, [](const Json& j, Inputs&) -> Payload { return PrivateBetaOperationJobRequest(j); }},
    {false,
     [](const Json& j, Inputs&) -> Payload { return Removal(j, Removal::requestFrameType); }},
    {false,
     [](const Json& j, Inputs&) -> Payload { return Removal(j, Removal::responseFrameType); }},
    {false, [](const Json& j, Inputs&) -> Payload { return PrivateBetaCopyStatus(j); }},
    {false, [](const Json& j, Inputs&) -> Payload { return PrivateBetaOperationJobRequest(j); }},
    {false, [](const Json& j, Inputs&) -> Payload { return PrivateBetaOperationWithdrawn(j); }},
}};

// Holds the whole parsed envelope; readEnvelope has required the "payload" key, so payload() finds
// it.
struct Envelope {
    Json document;
    std::string messageType;

    const Json& payload() const { return document.at("payload"); }
};

// Shared by carriesBody, messageType and decode. It checks only the frame and the envelope, never
// whether the type is on the wire or what the payload holds.
Envelope readEnvelope(std::span<const std::uint8_t> frame) {
    // Frame-level faults such as a length prefix that disagrees with the frame's size surface here
    // as invalidFrame, before any JSON is read.
    const auto bytes = PrivateBetaOperationFrameCodec::payloadOf(frame);
    Json document = StrictOperationJSON::decode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    static const wirerecord::KeySet keys = {"version", "messageType", "payload"};
    // An extra key or a missing one is refused with invalidMessage, as the codec test's table
    // shows.
    wirerecord::requireKeys(document, keys);
    wirerecord::requireConstant(document, "version", PrivateBetaOperationProtocol::wireVersion);
    std::string messageType = wirerecord::requireText(document, "messageType");
    // requireText has already refused a non-text type such as a number, and this refuses the empty
    // text.
    require(!messageType.empty());
    return {std::move(document), std::move(messageType)};
}

// A reader's refusal that is not a wire error (an operation record's invalidValue, say)
// reaches the caller as invalidMessage; running out of memory is no judgement of the message.
Payload readPayload(const Row& row, const Json& payload, Inputs& inputs) {
    try {
        return row.read(payload, inputs);
    } catch (const PrivateBetaOperationWireError&) {
        // Passed through unchanged so that a reader's own wire error, expired included, keeps its
        // kind.
        throw;
    } catch (const std::bad_alloc&) {
        // Passed through so that a failed allocation is not reported as a bad message.
        throw;
    } catch (const std::exception&) {
        wirerecord::refuse();
    }
}

}  // namespace

std::vector<std::uint8_t> PrivateBetaOperationWireCodec::encode(
    const PrivateBetaOperationWireMessage& message) {
    // Starts from an empty buffer, so every call allocates anew.
    return encode(message, {});
}

std::vector<std::uint8_t> PrivateBetaOperationWireCodec::encode(
    const PrivateBetaOperationWireMessage& message, std::vector<std::uint8_t> buffer) {
    Json envelope = Json::object();
    envelope["version"] = std::string(PrivateBetaOperationProtocol::wireVersion);
    envelope["messageType"] = std::string(message.messageType());
    envelope["payload"] = message.payloadJSON();
    // platformStyle sorts the keys, so the text always opens with messageType, then payload, then
    // version.
    const std::string text = JsonWriter::platformStyle(envelope);
    const Bytes* body = message.body();
    // clear keeps the buffer's capacity, which is what lets a caller's buffer be reused.
    buffer.clear();
    // One reservation covers both frames. A 1000-byte envelope text with a 65536-byte body
    // reserves 2 headers plus 66536 bytes, so appending never reallocates; without a body the
    // second header's bytes simply stay unused.
    buffer.reserve(2 * Wire::frameHeaderBytes + text.size() + (body ? body->size() : 0));
    PrivateBetaOperationFrameCodec::appendFrame(
        buffer, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Only the chunk messages have a body, so every other message is a single frame.
    if (body) PrivateBetaOperationFrameCodec::appendBody(buffer, *body);
    return buffer;
}

bool PrivateBetaOperationWireCodec::carriesBody(std::span<const std::uint8_t> frame) {
    // The whole envelope is parsed and checked, but the payload's contents are not, so an array
    // payload still answers.
    return Wire::carriesBody(messageType(frame));
}

std::string PrivateBetaOperationWireCodec::messageType(std::span<const std::uint8_t> frame) {
    return readEnvelope(frame).messageType;
}

PrivateBetaOperationWireMessage PrivateBetaOperationWireCodec::decode(
    std::span<const std::uint8_t> frame, std::chrono::system_clock::time_point now,
    const PrivateBetaAnalysisManifest* manifest, std::optional<std::vector<std::uint8_t>> body) {
    // The same manifest is given for whatever requestId the payload names, and null stays null, so
    // a message that needs a manifest is then refused.
    return decode(
        frame, now, [manifest](const std::string&) { return manifest; }, std::move(body));
}

PrivateBetaOperationWireMessage PrivateBetaOperationWireCodec::decode(
    std::span<const std::uint8_t> frame, std::chrono::system_clock::time_point now,
    const ManifestLookup& manifestFor, std::optional<std::vector<std::uint8_t>> body) {
    // The checks run in a fixed order that the codec test's table pins: frame, envelope, body
    // presence, payload shape, type, manifest, then the reader.
    const Envelope envelope = readEnvelope(frame);
    // Runs before the type is looked up; Wire::carriesBody answers false for an unknown type, so
    // an unknown type that comes with a body is refused here.
    require(body.has_value() == Wire::carriesBody(envelope.messageType));
    const Json& payload = envelope.payload();
    require(payload.is_object());
    const auto& types = Wire::wireMessageTypes;
    const auto found = std::find(types.begin(), types.end(), envelope.messageType);
    require(found != types.end());
    // Rows, Message::Case and wireMessageTypes share one order, so this position is at once the
    // row and the case cast below.
    const auto index = static_cast<std::size_t>(found - types.begin());
    const Row& row = rows[index];
    const PrivateBetaAnalysisManifest* manifest = nullptr;
    if (row.needsManifest) {
        const auto requestID = payload.find("requestId");
        // Only the two rows that need a manifest read requestId, and it must be present and a
        // string.
        require(requestID != payload.end() && requestID->is_string());
        manifest = manifestFor(requestID->get<std::string>());
        // A lookup that holds no manifest for this requestId makes the message invalid rather than
        // passing a null manifest to the reader.
        require(manifest != nullptr);
    }
    // With no body, inputs carry an empty vector, which the readers that do not take a body never
    // touch.
    Inputs inputs{now, manifest, body ? std::move(*body) : Bytes{}};
    return PrivateBetaOperationWireMessage(static_cast<Message::Case>(index),
                                           readPayload(row, payload, inputs));
}

}  // namespace kavri
