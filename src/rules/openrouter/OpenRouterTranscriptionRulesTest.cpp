/*
 * Tests the transcription rules against a ScriptedSending that replies from a script and records
 * every request body, so the number and content of sends can be checked. The local transcribe
 * helper feeds constant-byte audio of a chosen length and collects the handed windows, the
 * progress calls and the learnedPlain count. The cases cover the constants, golden request bodies,
 * rejected input, window slicing, time shifting, the table-driven readers for verbose segments,
 * language and plain answers, the switch to the plain format, and errors that end a run.
 */
#include "rules/openrouter/OpenRouterTranscriptionRules.hpp"

#include <gtest/gtest.h>

#include "platform/json/JsonWriter.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/text/Base64.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/openrouter/ScriptedSending.hpp"
#include "rules/transcript/Pcm16Wav.hpp"

namespace kavri::openroutertranscriptionrulestest {
namespace {

using testing::ScriptedSending;
using Rules = OpenRouterTranscriptionRules;
using Window = Rules::Window;
using Segments = std::vector<TimedTextSegment>;

// Matches the value models() gives for Rules::standard.
const std::string slug = "openai/whisper-large-v3";

// Empty word starts, as every reader and shifted() produce.
TimedTextSegment segment(std::int64_t start, std::int64_t end, std::string text) {
    return TimedTextSegment(start, end, std::move(text), {});
}

// extra goes after the segments array, so it must start with a comma.
std::string verboseAnswer(const std::string& segments, const std::string& extra = "") {
    return "{\"segments\":[" + segments + "]" + extra + "}";
}

struct Transcription {
    std::vector<Window> windows;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    int learnedPlain = 0;
};

// The byte count alone decides the windows: 960000 bytes make one full window and each further
// started 960000 bytes make another.
Transcription transcribe(ScriptedSending& sending, std::size_t bytes, bool startsPlain = false,
                         const std::optional<std::string>& language = std::nullopt) {
    const std::vector<std::uint8_t> audio(bytes, 0x01);
    Transcription result;
    Rules::transcribe(
        audio, slug, language, sending, startsPlain, [&] { ++result.learnedPlain; },
        [&](std::int64_t done, std::int64_t total) { result.progress.emplace_back(done, total); },
        [&](const Window& window) { result.windows.push_back(window); });
    return result;
}

TEST(OpenRouterTranscriptionRulesTest, ModelsAndConstants) {
    EXPECT_EQ(Rules::models(),
              (std::map<std::string, std::string>{{std::string(Rules::standard), slug}}));
    EXPECT_EQ(Rules::engineRevision, "openrouter-audio-transcriptions-v1");
    // 480000 samples at 2 bytes each.
    EXPECT_EQ(Rules::windowBytes, 960'000);
}

TEST(OpenRouterTranscriptionRulesTest, BodiesAreTheGoldenBytes) {
    // The first 204 characters of the hex test data, so the golden bodies stay small.
    const auto audio =
        testing::hexBytes(testing::testDataBytes("openrouter/audio.hex").substr(0, 204));
    const std::string verbose = Rules::requestBody(audio, slug, "en", false);
    const std::string plain = Rules::requestBody(audio, slug, std::nullopt, true);
    EXPECT_EQ(verbose, testing::testDataBytes("openrouter/transcription-verbose.json"));
    EXPECT_EQ(plain, testing::testDataBytes("openrouter/transcription-plain.json"));

    // The streamed body is the one the platform writer gives for the same tree.
    const auto wav = pcm16Wav(audio);
    // A Json object keeps its keys sorted, so the order written here does not matter. The plain
    // body must match the platform writer's output byte for byte.
    const Json tree{{"model", slug},
                    {"input_audio", {{"data", base64Encode(wav)}, {"format", "wav"}}},
                    {"response_format", "json"},
                    {"provider", {{"zdr", true}}}};
    EXPECT_EQ(plain, JsonWriter::platformStyle(tree));
}

TEST(OpenRouterTranscriptionRulesTest, RefusesEmptyAndOddAudioBeforeSending) {
    // Empty, one-byte and odd lengths past a full window all throw, and the empty bodies list
    // shows nothing was sent.
    for (const std::size_t bytes : {0, 1, 960'001}) {
        ScriptedSending sending;
        EXPECT_THROW(transcribe(sending, bytes), KavriRulesError) << bytes;
        EXPECT_TRUE(sending.bodies.empty());
    }
}

TEST(OpenRouterTranscriptionRulesTest, WindowsOfThirtySeconds) {
    ScriptedSending one({ScriptedSending::reply(200, verboseAnswer(""))});
    const auto single = transcribe(one, 960'000);
    // Exactly one window's bytes give one 30000 ms window and one send.
    EXPECT_EQ(single.windows, (std::vector<Window>{{0, 30'000, {}, std::nullopt}}));
    EXPECT_EQ(one.bodies.size(), 1u);

    // Two bytes past the first window make a 0 ms window that no answer could fill: it is
    // handed over empty and counted, never paid for.
    ScriptedSending two({ScriptedSending::reply(200, verboseAnswer("", ",\"language\":\"en\""))});
    const auto split = transcribe(two, 960'002);
    // The language comes from the first answer. The second window starts at 30000 ms, lasts 0 ms
    // and was never sent.
    EXPECT_EQ(split.windows, (std::vector<Window>{{0, 30'000, {}, "en"}, {30'000, 0, {}, {}}}));
    EXPECT_EQ(split.progress,
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2}, {1, 2}, {2, 2}}));
    EXPECT_EQ(two.bodies.size(), 1u);

    ScriptedSending tiny;
    // 30 bytes are under 1 ms, so the window is handed over without any send.
    EXPECT_EQ(transcribe(tiny, 30).windows, (std::vector<Window>{{0, 0, {}, {}}}));
    EXPECT_TRUE(tiny.bodies.empty());
}

TEST(OpenRouterTranscriptionRulesTest, SegmentsAreShiftedOntoTheRecording) {
    ScriptedSending sending(
        {ScriptedSending::reply(200, verboseAnswer("")),
         ScriptedSending::reply(
             200, verboseAnswer("{\"start\":1.2,\"end\":3.4,\"text\":\" Hello there \"}",
                                ",\"language\":\"english\""))});
    // 1920000 bytes make two windows. The second answer's 1.2–3.4 s segment lands at 31200–33400
    // on the recording.
    const auto result = transcribe(sending, 1'920'000, false, "en");
    ASSERT_EQ(result.windows.size(), 2u);
    EXPECT_EQ(result.windows[1],
              (Window{30'000, 30'000, {segment(31'200, 33'400, "Hello there")}, "english"}));
    // Every body carries the requested language and the verbose format.
    for (const auto& body : sending.bodies) {
        EXPECT_NE(body.find("\"language\":\"en\""), std::string::npos);
        EXPECT_NE(body.find("\"response_format\":\"verbose_json\""), std::string::npos);
    }
}

TEST(OpenRouterTranscriptionRulesTest, VerboseReading) {
    const std::int64_t window = 30'000;
    // Rows cover an empty list, non-object and non-array roots, one bad item failing everything,
    // equal and reversed times, a negative start, type errors, overlarge ends, rounding at the
    // window's end, the one-millisecond minimum, a whitespace-only item being skipped, and answer
    // order being kept.
    const struct {
        std::string answer;
        std::optional<Segments> expected;
    } rows[] = {
        {verboseAnswer(""), Segments{}},
        {"{}", std::nullopt},
        {"not json", std::nullopt},
        {"[]", std::nullopt},
        {"{\"segments\":{}}", std::nullopt},
        {verboseAnswer("1"), std::nullopt},
        {verboseAnswer("{\"start\":1,\"end\":2,\"text\":\" a \"}"),
         Segments{segment(1000, 2000, "a")}},
        {verboseAnswer("{\"start\":2.0,\"end\":2.0,\"text\":\"a\"}"), std::nullopt},
        {verboseAnswer("{\"start\":2.5,\"end\":2.0,\"text\":\"a\"}"), std::nullopt},
        {verboseAnswer("{\"start\":-0.1,\"end\":2.0,\"text\":\"a\"}"), std::nullopt},
        {verboseAnswer("{\"start\":\"1\",\"end\":2.0,\"text\":\"a\"}"), std::nullopt},
        {verboseAnswer("{\"start\":1,\"end\":2.0,\"text\":3}"), std::nullopt},
        {verboseAnswer("{\"start\":1,\"end\":2.0}"), std::nullopt},
        {verboseAnswer("{\"start\":1,\"end\":null,\"text\":\"a\"}"), std::nullopt},
        {verboseAnswer("{\"start\":1,\"end\":true,\"text\":\"a\"}"), std::nullopt},
        {verboseAnswer("{\"start\":0,\"end\":1e400,\"text\":\"a\"}"), std::nullopt},
        {verboseAnswer("{\"start\":0,\"end\":1e300,\"text\":\"a\"}"), std::nullopt},
        {verboseAnswer("{\"start\":0,\"end\":9.3e15,\"text\":\"a\"}"), std::nullopt},
        {verboseAnswer("{\"start\":0,\"end\":9.2e15,\"text\":\"a\"}"),
         Segments{segment(0, window, "a")}},
        {verboseAnswer("{\"start\":29.9996,\"end\":30.5,\"text\":\"late\"}"), Segments{}},
        {verboseAnswer("{\"start\":29.9994,\"end\":30.5,\"text\":\"late\"}"),
         Segments{segment(29'999, 30'000, "late")}},
        {verboseAnswer("{\"start\":1.0,\"end\":1.0004,\"text\":\"a\"}"),
         Segments{segment(1000, 1001, "a")}},
        {verboseAnswer("{\"start\":1.0,\"end\":1.0006,\"text\":\"a\"}"),
         Segments{segment(1000, 1001, "a")}},
        {verboseAnswer("{\"start\":1.0,\"end\":1.0016,\"text\":\"a\"}"),
         Segments{segment(1000, 1002, "a")}},
        {verboseAnswer("{\"start\":0,\"end\":1,\"text\":\" \\n\\t\\u3000 "
                       "\"},{\"start\":1,\"end\":2,\"text\":\"b\"}"),
         Segments{segment(1000, 2000, "b")}},
        {verboseAnswer(
             "{\"start\":3,\"end\":4,\"text\":\"b\"},{\"start\":1,\"end\":2,\"text\":\"a\"}"),
         Segments{segment(3000, 4000, "b"), segment(1000, 2000, "a")}},
    };
    for (const auto& row : rows) {
        // Each row is read against a 30000 ms window. The answer is printed on failure.
        EXPECT_EQ(Rules::segments(row.answer, window), row.expected) << row.answer;
    }
}

TEST(OpenRouterTranscriptionRulesTest, LanguageReading) {
    // Accepted names are ASCII letters in words joined by single spaces or hyphens. Underscores,
    // edge or doubled separators, non-ASCII letters, control characters, empty text, 65 characters
    // and non-strings are all dropped.
    const struct {
        std::string language;  // JSON text of the value
        std::optional<std::string> expected;
    } rows[] = {
        {"\"en-US\"", "en-US"},
        {"\"english\"", "english"},
        {"\"en US\"", "en US"},
        {"\"Old-Norse language\"", "Old-Norse language"},
        {"\"en_US\"", std::nullopt},
        {"\"en-\"", std::nullopt},
        {"\"-en\"", std::nullopt},
        {"\"en--US\"", std::nullopt},
        {"\"en  US\"", std::nullopt},
        {"\"en \"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"fran\\u00e7ais\"", std::nullopt},
        {"\"en\\n\"", std::nullopt},
        {"\"" + std::string(64, 'a') + "\"", std::string(64, 'a')},
        {"\"" + std::string(65, 'a') + "\"", std::nullopt},
        {"12", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& row : rows) {
        const std::string answer = verboseAnswer("{\"start\":0,\"end\":1,\"text\":\"a\"}",
                                                 ",\"language\":" + row.language);
        EXPECT_EQ(Rules::language(answer), row.expected) << row.language;
        // The segments read the same in every row, so a bad language never rejects the answer.
        EXPECT_EQ(Rules::segments(answer, 30'000), Segments{segment(0, 1000, "a")});
    }
    // A missing language gives nullopt.
    EXPECT_EQ(Rules::language(verboseAnswer("")), std::nullopt);
}

TEST(OpenRouterTranscriptionRulesTest, PlainReading) {
    // Trimming removes surrounding spaces and newlines. A zero duration gives an empty list, while
    // a non-string text, a missing text or a non-object root gives nullopt.
    EXPECT_EQ(Rules::plainSegments("{\"text\":\" one two \\n\"}", 2'500),
              Segments{segment(0, 2'500, "one two")});
    EXPECT_EQ(Rules::plainSegments("{\"text\":\" \\n \"}", 2'500), Segments{});
    EXPECT_EQ(Rules::plainSegments("{\"text\":\"one\"}", 0), Segments{});
    EXPECT_EQ(Rules::plainSegments("{\"text\":1}", 2'500), std::nullopt);
    EXPECT_EQ(Rules::plainSegments("{\"segments\":[]}", 2'500), std::nullopt);
    EXPECT_EQ(Rules::plainSegments("\"one\"", 2'500), std::nullopt);
}

TEST(OpenRouterTranscriptionRulesTest, ARefusedVerboseFormatTurnsTheRestToPlain) {
    // 2000000 bytes make three windows. The first verbose send's 400 reply is taken as a refusal,
    // and the same window is resent in the plain format.
    ScriptedSending sending(
        {ScriptedSending::reply(400, "{\"error\":\"response_format unsupported\"}"),
         ScriptedSending::reply(200, "{\"text\":\" one \"}"),
         ScriptedSending::reply(200, "{\"text\":\"two\"}"),
         ScriptedSending::reply(200, "{\"text\":\"  \"}")});
    const auto result = transcribe(sending, 2'000'000, false, "da");
    EXPECT_EQ(result.learnedPlain, 1);
    EXPECT_EQ(result.windows, (std::vector<Window>{
                                  {0, 30'000, {segment(0, 30'000, "one")}, std::nullopt},
                                  {30'000, 30'000, {segment(30'000, 60'000, "two")}, std::nullopt},
                                  {60'000, 2'500, {}, std::nullopt},
                              }));
    // One refused verbose body plus three plain ones.
    ASSERT_EQ(sending.bodies.size(), 4u);
    EXPECT_NE(sending.bodies[0].find("\"response_format\":\"verbose_json\""), std::string::npos);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_NE(sending.bodies[i].find("\"response_format\":\"json\""), std::string::npos);
        EXPECT_EQ(sending.bodies[i].find("timestamp_granularities"), std::string::npos);
    }
    // The resent body is exactly the plain body for the full first window, with the same language.
    EXPECT_EQ(sending.bodies[1],
              Rules::requestBody(std::vector<std::uint8_t>(960'000, 0x01), slug, "da", true));

    // Asked plain from the start, a refusal is one more failed attempt.
    ScriptedSending plain({ScriptedSending::reply(400, "response_format"),
                           ScriptedSending::reply(200, "{\"text\":\"x\"}")});
    // 64 bytes give a 2 ms window. In plain mode the 400 is retried inside send, giving two bodies
    // and no learnedPlain call.
    const auto fromStart = transcribe(plain, 64, true);
    EXPECT_EQ(fromStart.learnedPlain, 0);
    EXPECT_EQ(fromStart.windows, (std::vector<Window>{{0, 2, {segment(0, 2, "x")}, std::nullopt}}));
    EXPECT_EQ(plain.bodies.size(), 2u);
}

TEST(OpenRouterTranscriptionRulesTest, ErrorsEndTheTranscriptionKeepingHandedWindows) {
    ScriptedSending sending(
        {ScriptedSending::reply(200, verboseAnswer("")), ScriptedSending::reply(401, "")});
    Transcription result;
    try {
        // A 401 on the second window ends the run as keyRejected after the first window was
        // handed.
        result = transcribe(sending, 1'920'000);
        FAIL() << "no error";
    } catch (const OpenRouterTranscriptionError& error) {
        EXPECT_EQ(error.kind(), OpenRouterTranscriptionError::Case::keyRejected);
    }

    ScriptedSending handled({ScriptedSending::reply(200, verboseAnswer(""))});
    const std::vector<std::uint8_t> audio(1'920'000, 0);
    int handed = 0;
    // The handler throws on the first window, so the second window is never sent.
    EXPECT_THROW(Rules::transcribe(audio, slug, std::nullopt, handled, false, {}, {},
                                   [&](const Window&) {
                                       ++handed;
                                       throw std::runtime_error("the store is full");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(handled.bodies.size(), 1u);
}

}  // namespace
}  // namespace kavri::openroutertranscriptionrulestest
