/*
 * Checks the codec against byte vectors from test data, one per wire message type in the wire's
 * order. Decoding each vector and encoding the result must give back the same bytes. The same must
 * hold when all vectors arrive as one stream cut into pieces of several sizes, read the way a
 * receiver reads them: accumulator, then carriesBody, then decode. Further tests pin the
 * envelope's key order and slash escaping and the order in which decode refuses bad frames. They
 * also cover what carriesBody reads and how the message constructor refuses a payload of the wrong
 * record.
 */
#include "backend/protocol/PrivateBetaOperationWireCodec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"
#include "backend/protocol/PrivateBetaOperationWireProtocol.hpp"
#include "backend/protocol/testing/WireRecordTesting.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri::privatebetaoperationwirecodectest {
namespace {

using testing::utcAt;

using Bytes = std::vector<std::uint8_t>;
using Codec = PrivateBetaOperationWireCodec;
using Frames = PrivateBetaOperationFrameCodec;
using Message = PrivateBetaOperationWireMessage;
using Case = PrivateBetaOperationWireError::Case;

// One fixed instant passed as now to every decode, so the time-dependent readers answer the same
// on every run.
const auto now = utcAt("2025-03-01T11:00:00.000Z");

// The one manifest given to every message that needs one: the missing-chunks and recording-record
// vectors.
const PrivateBetaAnalysisManifest& copyManifest() {
    return testing::manifestWithRecordingRecord();
}

// One message of each type in the wire's order, with its whole bytes on the wire written by an
// independent script: sorted keys, no spaces, "/" written "\/".
struct Vector {
    std::string messageType;
    const PrivateBetaAnalysisManifest* manifest;
    Json payload;
    Bytes wire;
};

const std::vector<Vector>& vectors() {
    // Read from the data file once and kept for the whole test run; an entry whose manifest is
    // null decodes without one.
    static const std::vector<Vector> all = [] {
        std::vector<Vector> read;
        const Json file = testing::testDataJson("protocol/operation-wire-vectors.json");
        for (const Json& entry : file["messages"])
            read.push_back({entry["messageType"].get<std::string>(),
                            entry["manifest"].is_null() ? nullptr : &copyManifest(),
                            entry["payload"], testing::hexBytes(entry["wire"])});
        return read;
    }();
    return all;
}

Bytes bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// Writes an envelope the way encode does, as a single frame with no body, so the table can alter
// one field at a time.
Bytes envelopeFrame(const Json& envelope) {
    return Frames::encode(bytesOf(JsonWriter::platformStyle(envelope)));
}

// The version text must equal the protocol's wire version; otherwise every changed row would stop
// at the version check instead of the check it aims at.
Json envelopeOf(const Vector& vector) {
    return {{"version", "kavri.private-beta-operation-wire.v1"},
            {"messageType", vector.messageType},
            {"payload", vector.payload}};
}

// Answers nullopt when decode succeeds and the error's kind when it throws a wire error; any other
// exception escapes and fails the test.
std::optional<Case> decodeCase(const Bytes& frame, const PrivateBetaAnalysisManifest* manifest,
                               std::optional<Bytes> body) {
    try {
        Codec::decode(frame, now, manifest, std::move(body));
    } catch (const PrivateBetaOperationWireError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// Reads a stream as a receiver does: frames from the accumulator, carriesBody, then decode.
std::vector<Message> receive(const Bytes& stream, std::size_t readSize) {
    PrivateBetaOperationFrameAccumulator accumulator;
    std::vector<Bytes> frames;
    // Cuts the stream into pieces of readSize bytes, the last one shorter: a 20-byte stream read 7
    // at a time gives pieces of 7, 7 and 6.
    for (std::size_t at = 0; at < stream.size(); at += readSize) {
        const std::size_t end = std::min(stream.size(), at + readSize);
        for (const auto frame : accumulator.append(std::span(stream).subspan(at, end - at)))
            frames.emplace_back(frame.begin(), frame.end());
    }
    // A frame cut off at the end of the stream would stay in the accumulator; the whole stream
    // must end on a frame boundary.
    EXPECT_FALSE(accumulator.hasPartialFrame());
    std::vector<Message> messages;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Bytes& envelope = frames[i];
        std::optional<Bytes> body;
        // The pre-increment consumes the body frame, so the next pass reads the next envelope; at
        // throws if the body frame is missing.
        if (Codec::carriesBody(envelope)) body = Frames::decodeBody(frames.at(++i));
        // Passing copyManifest to every decode is harmless, because only the rows that need a
        // manifest read it.
        messages.push_back(Codec::decode(envelope, now, &copyManifest(), std::move(body)));
    }
    return messages;
}

// The vector count must equal the wire's type count, so every type has a vector.
TEST(PrivateBetaOperationWireCodecTest, EncodesEveryMessageAsTheIndependentVector) {
    ASSERT_EQ(vectors().size(), PrivateBetaOperationWireProtocol::wireMessageTypes.size());
    for (std::size_t i = 0; i < vectors().size(); ++i) {
        const Vector& vector = vectors()[i];
        EXPECT_EQ(vector.messageType, PrivateBetaOperationWireProtocol::wireMessageTypes[i]);
        const auto frames = PrivateBetaOperationFrameAccumulator().append(vector.wire);
        std::optional<Bytes> body;
        // Two frames mean the message carries a body, which is unwrapped from its frame before
        // decode.
        if (frames.size() == 2) body = Frames::decodeBody(frames[1]);
        const Message message = Codec::decode(frames[0], now, vector.manifest, body);
        // The decoded case's position must equal the vector's position, tying Case to the wire's
        // order.
        EXPECT_EQ(static_cast<std::size_t>(message.kind()), i);
        EXPECT_EQ(message.messageType(), vector.messageType);
        EXPECT_TRUE(OperationJSONEquality::same(message.payloadJSON(), vector.payload))
            << vector.messageType;
        // Re-encoding must reproduce the independent bytes exactly, so key order, escaping and
        // framing all match.
        EXPECT_EQ(Codec::encode(message), vector.wire) << vector.messageType;
    }
}

TEST(PrivateBetaOperationWireCodecTest, AllMessagesSurviveTheReceiversPath) {
    Bytes stream;
    for (const Vector& vector : vectors())
        stream.insert(stream.end(), vector.wire.begin(), vector.wire.end());
    // Pieces of 1 byte split every header, 7 bytes splits frames at uneven points, and the whole
    // stream arrives in one piece.
    for (const std::size_t readSize : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        const auto messages = receive(stream, readSize);
        ASSERT_EQ(messages.size(), vectors().size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(Codec::encode(messages[i]), vectors()[i].wire);
            const Bytes* body = messages[i].body();
            // A decoded message exposes a body exactly when its type carries one.
            EXPECT_EQ(body != nullptr,
                      PrivateBetaOperationWireProtocol::carriesBody(messages[i].messageType()));
        }
    }
}

TEST(PrivateBetaOperationWireCodecTest, EnvelopeKeysAreSortedAndSlashesEscaped) {
    for (const Vector& vector : vectors()) {
        const Bytes wire = Codec::encode(Codec::decode(
            PrivateBetaOperationFrameAccumulator().append(vector.wire).at(0), now, vector.manifest,
            PrivateBetaOperationWireProtocol::carriesBody(vector.messageType)
                ? std::optional(Frames::decodeBody(
                      PrivateBetaOperationFrameAccumulator().append(vector.wire).at(1)))
                : std::nullopt));
        const auto envelope =
            Frames::decode(PrivateBetaOperationFrameAccumulator().append(wire).at(0));
        const std::string text(envelope.begin(), envelope.end());
        const std::string opening = R"({"messageType":")" + vector.messageType + R"(","payload":{)";
        EXPECT_EQ(text.rfind(opening, 0), 0u) << text.substr(0, 80);
        // With sorted keys, version comes last, after messageType and payload.
        EXPECT_TRUE(text.ends_with(R"(},"version":"kavri.private-beta-operation-wire.v1"})"));
        // No space or newline anywhere means the writer emits compact text.
        EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << vector.messageType;
    }
    // The copy status's sealed name of 0xFF bytes is all "/" in base64.
    const Vector& copyStatus = vectors().at(17);
    // Starts after the first four bytes, the frame's length prefix, so the text is the envelope's
    // JSON.
    const std::string text(copyStatus.wire.begin() + 4, copyStatus.wire.end());
    EXPECT_NE(text.find(R"("nameCiphertext":"\/\/\/\/)"), std::string::npos);
    // The copy status needs neither a manifest nor a body, so the whole vector decodes as one
    // frame.
    const Message message = Codec::decode(copyStatus.wire, now, nullptr, std::nullopt);
    EXPECT_EQ(*message.record<PrivateBetaCopyStatus>().nameCiphertext(), Bytes(24, 0xff));
}

TEST(PrivateBetaOperationWireCodecTest, DecodeRefusesInItsOrder) {
    const Vector& failure = vectors().at(10);
    const Vector& chunk = vectors().at(2);
    const auto chunkFrames = PrivateBetaOperationFrameAccumulator().append(chunk.wire);
    const Bytes chunkEnvelope(chunkFrames.at(0).begin(), chunkFrames.at(0).end());
    const Bytes chunkBody = Frames::decodeBody(chunkFrames.at(1));
    // Builds a frame from the failure vector's envelope after one change, so each row breaks
    // exactly one thing.
    const auto changed = [&](std::function<void(Json&)> change) {
        Json envelope = envelopeOf(failure);
        change(envelope);
        return envelopeFrame(envelope);
    };
    Json badManifest = vectors().at(0).payload;
    // Changes only the sample rate, so the envelope and type pass and the refusal comes from the
    // manifest reader.
    badManifest["sampleRateHz"] = 44'100;
    struct Row {
        const char* name;
        Bytes frame;
        const PrivateBetaAnalysisManifest* manifest = nullptr;
        std::optional<Bytes> body = std::nullopt;
        // Rows that leave out expected therefore expect invalidMessage.
        std::optional<Case> expected = Case::invalidMessage;
    };
    Bytes shortFrame = failure.wire;
    // Dropping the last byte leaves the length prefix larger than the frame, which the frame layer
    // refuses.
    shortFrame.pop_back();
    const std::vector<Row> rows = {
        {"as given", failure.wire, nullptr, std::nullopt, std::nullopt},
        {"prefix disagrees with size", shortFrame, nullptr, std::nullopt, Case::invalidFrame},
        {"empty frame", Bytes{0, 0, 0, 0}, nullptr, std::nullopt, Case::invalidFrame},
        {"not JSON", Frames::encode(bytesOf("{\"version\":"))},
        {"top-level array", Frames::encode(bytesOf("[1]"))},
        {"a fourth key", changed([](Json& j) { j["extra"] = 1; })},
        {"no payload", changed([](Json& j) { j.erase("payload"); })},
        {"operation version",
         changed([](Json& j) { j["version"] = "kavri.private-beta-operation.v1"; })},
        {"empty message type", changed([](Json& j) { j["messageType"] = ""; })},
        {"message type a number", changed([](Json& j) { j["messageType"] = 10; })},
        {"failure with a body", failure.wire, nullptr, Bytes(16, 0)},
        {"chunk without a body", chunkEnvelope},
        {"chunk with its body", chunkEnvelope, nullptr, chunkBody, std::nullopt},
        {"payload an array", changed([](Json& j) { j["payload"] = Json::array(); })},
        {"payload a text", changed([](Json& j) { j["payload"] = "x"; })},
        {"type outside the wire", changed([](Json& j) { j["messageType"] = "mobile_hello"; })},
        {"missing chunks without a manifest", vectors().at(1).wire},
        {"recording record without a manifest", vectors().at(3).wire},
        {"manifest refused by its reader", changed([&](Json& j) {
             j["messageType"] = "mobile_manifest";
             j["payload"] = badManifest;
         })},
        {"failure refused by its reader",
         changed([](Json& j) { j["payload"]["code"] = "EXPIRED"; })},
    };
    for (const Row& row : rows)
        EXPECT_EQ(decodeCase(row.frame, row.manifest, row.body), row.expected) << row.name;
}

TEST(PrivateBetaOperationWireCodecTest, CarriesBodyReadsOnlyTheEnvelope) {
    const Vector& failure = vectors().at(10);
    Json envelope = envelopeOf(failure);
    // An array payload is never examined, so carriesBody still answers.
    envelope["payload"] = Json::array();
    EXPECT_FALSE(Codec::carriesBody(envelopeFrame(envelope)));
    envelope["messageType"] = "desktop_chunk";
    EXPECT_TRUE(Codec::carriesBody(envelopeFrame(envelope)));
    // A type outside the wire answers false instead of throwing.
    envelope["messageType"] = "mobile_hello";
    EXPECT_FALSE(Codec::carriesBody(envelopeFrame(envelope)));
    // An envelope without its keys is refused even though only the type is wanted.
    EXPECT_TRUE(testing::refusesMessage([] { Codec::carriesBody(Frames::encode(bytesOf("{}"))); }));
    Bytes shortFrame = failure.wire;
    shortFrame.pop_back();
    try {
        Codec::carriesBody(shortFrame);
        ADD_FAILURE() << "a short frame was read";
    } catch (const PrivateBetaOperationWireError& error) {
        EXPECT_EQ(error.kind(), Case::invalidFrame);
    }
}

// The constructor checks the record against the case: a failure record is refused as a completion.
TEST(PrivateBetaOperationWireCodecTest, MessageRefusesAPayloadOfAnotherRecord) {
    const Message failure = Codec::decode(vectors().at(10).wire, now, nullptr, std::nullopt);
    EXPECT_TRUE(
        testing::refusesMessage([&] { Message(Message::Case::completion, failure.payload()); }));
    const Message refresh = Codec::decode(vectors().at(11).wire, now, nullptr, std::nullopt);
    // Both refresh cases hold the same record type, so this refusal comes from the frame type
    // carried inside the refresh.
    EXPECT_TRUE(testing::refusesMessage(
        [&] { Message(Message::Case::desktopRefresh, refresh.payload()); }));
}

}  // namespace
}  // namespace kavri::privatebetaoperationwirecodectest
