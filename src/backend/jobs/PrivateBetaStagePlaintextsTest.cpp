/*
 * Checks the three stage plaintext builders, the notes request reader and the worker result
 * descriptor's text forms. All plaintext cases share one manifest, loaded from the vectors'
 * "transcribe" entry on first use, and one creation time that carries a sub-millisecond remainder,
 * so each case also shows the time being cut to whole milliseconds. A case parses the plaintext
 * back and compares its exact key set, its shared members and its stage's own members. The
 * descriptor case reads back what the logger captured, to show that only the redacted text reaches
 * a log line.
 */
#include "backend/jobs/PrivateBetaStagePlaintexts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/jobs/PrivateBetaOutlineRequest.hpp"
#include "backend/jobs/PrivateBetaWorkerResultDescriptor.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "logging/KavriLog.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/json/JsonDecodingError.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/testing/ThrownCase.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/notes/NotesFixtures.hpp"

namespace kavri::privatebetastageplaintextstest {
namespace {

using Clock = std::chrono::system_clock;

// Only called with fixed, well-formed UTC texts, so the optional date is used directly.
Clock::time_point timeOf(const std::string& text) {
    return *PrivateBetaOperationUTC::date(text);
}

// The vectors' transcription manifest, read an hour into its request.
const PrivateBetaAnalysisManifest& manifest() {
    // Function-local static: parsed and built on the first call only, and every later call returns
    // the same manifest.
    static const PrivateBetaAnalysisManifest loaded(
        Json::parse(testing::testDataJson(
                        "protocol/sealed-operation-vectors.json")["transcribe"]["manifest"]
                        .dump()),
        timeOf("2025-03-01T11:00:00.000Z"));
    return loaded;
}

// Within the millisecond 11:30:00.123, which the plaintexts write.
const Clock::time_point createdAt =
    timeOf("2025-03-01T11:30:00.123Z") + std::chrono::microseconds(600);

// A std::set makes the comparison ignore key order while still catching any missing or extra key.
std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (const auto& item : object.items()) keys.insert(item.key());
    return keys;
}

// Covers the six members every stage plaintext shares, taken from the manifest rather than
// restated. createdAtUtc shows the cut: 11:30:00.123 plus 600 microseconds is written as .123Z,
// not rounded up to .124Z.
void expectSharedMembers(const Json& object, std::string_view version) {
    const auto& request = manifest().request();
    EXPECT_EQ(object["version"], version);
    EXPECT_EQ(object["requestId"], request.requestID());
    EXPECT_EQ(object["recordingId"], request.recordingID());
    EXPECT_EQ(object["manifestSha256"], manifest().manifestSHA256());
    EXPECT_EQ(object["pairingTranscriptSha256"], request.pairingTranscriptSHA256());
    EXPECT_EQ(object["createdAtUtc"], "2025-03-01T11:30:00.123Z");
}

// Fixed provenance whose first field holds "/", which shows up as backendId and lets the escaping
// be checked. Only the segments and language runs vary between cases.
TranscriptionEngineResult transcript(std::vector<PrivateBetaTranscriptSegment> segments,
                                     std::vector<TranscriptLanguageRun> runs) {
    TranscriptionEngineResult result;
    result.segments = std::move(segments);
    result.provenance = {"openrouter:openai/whisper-1", "rev/7", "whisper-1", std::string(64, 'd')};
    result.module = "openrouter";
    result.languageRuns = std::move(runs);
    return result;
}

// One segment and one language run, so each list has a single element whose keys can be checked in
// full.
TEST(PrivateBetaStagePlaintextsTest, TranscriptionHasItsEighteenKeys) {
    const std::string bytes = resultPlaintext(
        manifest(),
        transcript({PrivateBetaTranscriptSegment(0, 900, "Hej med dig", {0, 300, 600})},
                   {TranscriptLanguageRun(0, 900, "Danish")}),
        createdAt);
    const Json object = Json::parse(bytes);
    EXPECT_EQ(
        keysOf(object),
        (std::set<std::string>{
            "version", "requestId", "recordingId", "manifestSha256", "pairingTranscriptSha256",
            "requestedLanguage", "analysisPlaintextSha256", "analysisFrameCount",
            "analysisDurationMilliseconds", "backendId", "engineRevision", "modelIdentity",
            "modelSha256", "decoding", "module", "segments", "languageRuns", "createdAtUtc"}));
    expectSharedMembers(object, "kavri.private-beta-transcription-result.v1");
    EXPECT_EQ(object["requestedLanguage"], "da-DK");
    EXPECT_EQ(object["analysisPlaintextSha256"], manifest().analysisPlaintextSHA256());
    // The frame count and duration come from the vectors' manifest, not from the transcript passed
    // in.
    EXPECT_EQ(object["analysisFrameCount"], 16'160);
    EXPECT_EQ(object["analysisDurationMilliseconds"], 1'010);
    // Compared with whatever TranscriptionDecoding::of gives for the backend id, so this case
    // follows that mapping instead of fixing its value.
    EXPECT_EQ(object["decoding"], TranscriptionDecoding::of("openrouter:openai/whisper-1"));
    // A comparison of parsed values, so key order plays no part here; the byte order is checked
    // below.
    EXPECT_EQ(object["segments"], Json::parse(R"([{"endMilliseconds":900,"startMilliseconds":0,
        "text":"Hej med dig","wordStartsMilliseconds":[0,300,600]}])"));
    EXPECT_EQ(
        object["languageRuns"],
        Json::parse(R"([{"endMilliseconds":900,"language":"Danish","startMilliseconds":0}])"));
    // The platform style: sorted keys, "/" escaped.
    EXPECT_EQ(bytes, JsonWriter::platformStyle(object));
    // Searched in the raw bytes, because parsing turns "\/" back into "/".
    EXPECT_NE(bytes.find(R"("backendId":"openrouter:openai\/whisper-1")"), std::string::npos);
}

// Empty lists are written as [] rather than left out, for both the transcription and the speaker
// plaintext.
TEST(PrivateBetaStagePlaintextsTest, EmptyListsArePresent) {
    const Json transcription =
        Json::parse(resultPlaintext(manifest(), transcript({}, {}), createdAt));
    EXPECT_EQ(transcription["segments"], Json::array());
    EXPECT_EQ(transcription["languageRuns"], Json::array());
    const SpeakerIdentificationResult none({}, {"local:s", "r", "a", "b"}, std::nullopt);
    EXPECT_EQ(Json::parse(speakerResultPlaintext(manifest(), none, createdAt))["turns"],
              Json::array());
}

// Turn 0 has confidence 870 and so gets "confidenceThousandths":870. Turn 1 has none, and the
// comparison of whole turns shows that the key is absent, not null. The provenance's second to
// fourth fields appear as engineRevision, segmentationSha256 and embeddingSha256.
TEST(PrivateBetaStagePlaintextsTest, SpeakerTurnsCarryConfidenceOnlyWhenKnown) {
    const SpeakerIdentificationResult speakers(
        {SpeakerTurnSpan(0, 400, 0, 870), SpeakerTurnSpan(400, 900, 1, std::nullopt)},
        {"local:speakers", "3+refined", std::string(64, 'e'), std::string(64, 'f')}, std::nullopt);
    const Json object = Json::parse(speakerResultPlaintext(manifest(), speakers, createdAt));
    EXPECT_EQ(keysOf(object).size(), 14u);
    expectSharedMembers(object, "kavri.private-beta-speaker-result.v1");
    EXPECT_EQ(object["segmentationSha256"], std::string(64, 'e'));
    EXPECT_EQ(object["embeddingSha256"], std::string(64, 'f'));
    EXPECT_EQ(object["engineRevision"], "3+refined");
    EXPECT_EQ(object["turns"], Json::parse(R"([
        {"confidenceThousandths":870,"endMilliseconds":400,"speaker":0,"startMilliseconds":0},
        {"endMilliseconds":900,"speaker":1,"startMilliseconds":400}])"));
}

// Fills the fields in their declaration order with both speaker fields absent; only the notes text
// varies between cases.
PrivateBetaWrittenOutline writtenOutline(std::string outline) {
    return {"rev-1",
            "local:llama",
            "b42",
            std::string(64, 'a'),
            "kavri.meeting",
            std::string(64, 'b'),
            std::nullopt,
            std::nullopt,
            "v3",
            "temperature 0.2",
            std::move(outline)};
}

// The notes come back as an object equal to the input, even though the expected text lists its
// keys in another order. After that, setting both speaker fields turns the nulls into the given
// strings.
TEST(PrivateBetaStagePlaintextsTest, NotesEmbedTheirObjectAndNullAbsentSpeakers) {
    const Json object = Json::parse(outlineResultPlaintext(
        manifest(), writtenOutline(R"({"title":"Plan","sections":[{"heading":"## Summary"}]})"),
        createdAt));
    EXPECT_EQ(keysOf(object).size(), 17u);
    expectSharedMembers(object, "kavri.private-beta-outline-result.v5");
    EXPECT_TRUE(object["speakerRevisionId"].is_null());
    EXPECT_TRUE(object["speakersSha256"].is_null());
    EXPECT_EQ(object["outline"],
              Json::parse(R"({"sections":[{"heading":"## Summary"}],"title":"Plan"})"));
    EXPECT_EQ(object["format"], "kavri.meeting");

    auto named = writtenOutline("{}");
    named.speakerRevisionID = "speakers-2";
    named.speakersSHA256 = std::string(64, 'c');
    const Json withSpeakers = Json::parse(outlineResultPlaintext(manifest(), named, createdAt));
    EXPECT_EQ(withSpeakers["speakerRevisionId"], "speakers-2");
    EXPECT_EQ(withSpeakers["speakersSha256"], std::string(64, 'c'));
}

// A list is valid JSON but not an object and gives invalidValue. A quoted JSON string and a
// truncated object are both expected to give JsonDecodingError dataCorrupted.
TEST(PrivateBetaStagePlaintextsTest, NotesMustBeAJsonObject) {
    // Captures the literal's pointer; a string literal outlives the returned closure.
    const auto step = [](const char* outline) {
        return
            [outline] { outlineResultPlaintext(manifest(), writtenOutline(outline), createdAt); };
    };
    EXPECT_EQ(testing::thrownCase<PrivateBetaOperationError>(step(R"(["a","b"])")),
              PrivateBetaOperationError::Case::invalidValue);
    EXPECT_EQ(testing::thrownCase<JsonDecodingError>(step(R"("{\"title\":\"Plan\"}")")),
              JsonDecodingError::Case::dataCorrupted);
    EXPECT_EQ(testing::thrownCase<JsonDecodingError>(step(R"({"title":)")),
              JsonDecodingError::Case::dataCorrupted);
}

// Shows that maximumBytes is an inclusive bound: exactly 4,194,304 bytes are written, and one byte
// more is refused.
TEST(PrivateBetaStagePlaintextsTest, PlaintextsStopAtFourMebibytes) {
    // base is the plaintext's size with empty text. Each 'x' needs no escaping and adds exactly
    // one byte, so size - base of them give a plaintext of exactly size bytes.
    const auto sized = [](std::size_t size) {
        const std::size_t base =
            outlineResultPlaintext(manifest(), writtenOutline(R"({"text":""})"), createdAt).size();
        return writtenOutline(R"({"text":")" + std::string(size - base, 'x') + "\"}");
    };
    const std::string largest = outlineResultPlaintext(
        manifest(), sized(PrivateBetaStagePlaintexts::maximumBytes), createdAt);
    EXPECT_EQ(largest.size(), PrivateBetaStagePlaintexts::maximumBytes);
    EXPECT_EQ(testing::thrownCase<PrivateBetaOperationError>([&] {
                  outlineResultPlaintext(
                      manifest(), sized(PrivateBetaStagePlaintexts::maximumBytes + 1), createdAt);
              }),
              PrivateBetaOperationError::Case::invalidValue);
}

// The manifest's request with only its stage replaced, so a case can vary the stage the notes
// request is read against.
PrivateBetaOperationRequest outlineRequest(const char* stage) {
    Json request = manifest().request().json();
    request["stage"] = stage;
    return PrivateBetaOperationRequest(request);
}

// The two-key notes object (schema and run). change lets a case alter it before it is written in
// platform style.
std::string notesPlaintext(const std::function<void(Json&)>& change = [](Json&) {}) {
    Json object = Json::object();
    object["schema"] = PrivateBetaOutlineRequest::schema;
    object["run"] = notesFixtures::run().json();
    change(object);
    return JsonWriter::platformStyle(object);
}

// The plaintext with blanks after its opening brace to make it size bytes long.
std::string notesPlaintextOf(std::size_t size) {
    std::string text = notesPlaintext();
    // Blanks after '{' leave the JSON value unchanged and only add length; size must be at least
    // the plaintext's own length.
    text.insert(1, std::string(size - text.size(), ' '));
    return text;
}

// 16,384 bytes are read and equal the fixture run, and re-reading the request's own JSON gives an
// equal request. The rows below refuse 16,385 bytes, so the limit is inclusive.
TEST(PrivateBetaStagePlaintextsTest, NotesRequestReadsOnlyItsOwnForm) {
    const auto writeOutline = outlineRequest("write_outline");
    const PrivateBetaOutlineRequest read(notesPlaintextOf(16'384), writeOutline);
    EXPECT_EQ(read, PrivateBetaOutlineRequest(notesFixtures::run()));
    EXPECT_EQ(PrivateBetaOutlineRequest(JsonWriter::platformStyle(read.json()), writeOutline),
              read);

    struct Row {
        const char* name;
        std::string plaintext;
        const char* stage;
    };
    // Each row breaks one rule: size, an extra key, a missing run, another schema, a schema of the
    // wrong type, another stage, or a top-level list.
    const Row invalid[] = {
        {"16,385 bytes", notesPlaintextOf(16'385), "write_outline"},
        {"a third key", notesPlaintext([](Json& o) { o["extra"] = 1; }), "write_outline"},
        {"no run", notesPlaintext([](Json& o) { o.erase("run"); }), "write_outline"},
        {"another schema",
         notesPlaintext([](Json& o) { o["schema"] = "kavri.private-beta-outline-request.v3"; }),
         "write_outline"},
        {"schema as a number", notesPlaintext([](Json& o) { o["schema"] = 4; }), "write_outline"},
        {"another stage", notesPlaintext(), "transcribe"},
        {"a list", "[]", "write_outline"},
    };
    for (const auto& row : invalid) {
        // Each row must throw invalidValue; the row's name is printed when it does not.
        EXPECT_EQ(testing::thrownCase<PrivateBetaOperationError>(
                      [&] { PrivateBetaOutlineRequest(row.plaintext, outlineRequest(row.stage)); }),
                  PrivateBetaOperationError::Case::invalidValue)
            << row.name;
    }
    // A duplicate key is refused as a wire error (invalidMessage) instead of invalidValue.
    EXPECT_EQ(testing::thrownCase<PrivateBetaOperationWireError>([&] {
                  PrivateBetaOutlineRequest(R"({"schema":"a","schema":"b"})", writeOutline);
              }),
              PrivateBetaOperationWireError::Case::invalidMessage);
    // A well-formed request whose run sets maxTokens to 0 is refused by the rules with
    // KavriRulesError refused.
    EXPECT_EQ(testing::thrownCase<KavriRulesError>([&] {
                  PrivateBetaOutlineRequest(
                      notesPlaintext([](Json& o) { o["run"]["maxTokens"] = 0; }), writeOutline);
              }),
              KavriRulesError::Case::refused);
}

// A path and identifiers that would be easy to spot in output; none of them may appear in any text
// form.
TEST(PrivateBetaStagePlaintextsTest, WorkerResultPrintsOnlyItsRedactedText) {
    const PrivateBetaWorkerResultDescriptor descriptor{"/tmp/ops/0123/result.sealed",
                                                       "0123456789abcdef0123456789abcdef",
                                                       std::string(64, 'a'), std::string(64, 'b')};
    std::ostringstream text;
    text << descriptor;
    EXPECT_EQ(text.str(), "PrivateBetaWorkerResultDescriptor(redacted)");
    EXPECT_EQ(descriptor.description(), text.str());
    EXPECT_EQ(descriptor.debugDescription(), text.str());

    // Lines logged while log exists are read back, so the check sees exactly the message the
    // logger received.
    testing::CapturedLog log;
    KavriLog::info("jobs", "wrote " + std::string(descriptor.description()));
    const auto lines = log.captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "wrote PrivateBetaWorkerResultDescriptor(redacted)");
}

}  // namespace
}  // namespace kavri::privatebetastageplaintextstest
