/*
 * Exercises the speaker rules with scripted replies in place of a network: the model table and a
 * golden request body from test data, the byte-count limits on recordings, how answers are read,
 * clamped, sorted and joined, the turn-count limit, and how unreadable or unconvertible answers
 * lead the send loop to ask again. Answers are built as text so malformed values can be placed
 * into them directly.
 */
#include "rules/openrouter/OpenRouterSpeakerRules.hpp"

#include <gtest/gtest.h>

#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/openrouter/ScriptedSending.hpp"

namespace kavri::openrouterspeakerrulestest {
namespace {

using testing::ScriptedSending;
using Rules = OpenRouterSpeakerRules;
using Turn = OpenRouterSpeakerTurn;
using Turns = std::vector<Turn>;

const std::string slug = "microsoft/mai-transcribe-2";

// std::to_string writes seconds with six decimals, as 0.500000; the speaker goes in as raw JSON so
// rows can pass strings, null, fractions or huge numbers.
std::string word(double start, double end, const std::string& speaker) {
    return "{\"start\":" + std::to_string(start) + ",\"end\":" + std::to_string(end) +
           ",\"speaker\":" + speaker + ",\"word\":\"w\"}";
}

std::string answerOf(const std::vector<std::string>& words) {
    std::string list;
    for (const auto& each : words) list += (list.empty() ? "" : ",") + each;
    // The text and segments members show that turns reads nothing but the words list.
    return "{\"text\":\"ignored\",\"segments\":[1],\"words\":[" + list + "]}";
}

// Names a turn as speaker@start, for comparing converted results.
std::string label(const Turn& turn) {
    return std::to_string(turn.speaker) + "@" + std::to_string(turn.startMilliseconds);
}

TEST(OpenRouterSpeakerRulesTest, ModelsAndTheGoldenBody) {
    EXPECT_EQ(Rules::models(),
              (std::map<std::string, std::string>{{std::string(Rules::standard), slug}}));
    EXPECT_EQ(Rules::engineRevision, "openrouter-audio-transcriptions-v1");
    // The first 204 hex digits give 102 bytes, an even count, so the audio holds whole 16-bit
    // samples.
    const auto audio =
        testing::hexBytes(testing::testDataBytes("openrouter/audio.hex").substr(0, 204));
    EXPECT_EQ(Rules::requestBody(audio, slug), testing::testDataBytes("openrouter/speaker.json"));
}

TEST(OpenRouterSpeakerRulesTest, NineMinutesAreTheLongestRecordingSent) {
    // At 32 bytes per millisecond, 17,280,030 bytes truncate to 540,000 ms and are sent;
    // 17,280,031 is odd and 0 is empty, both KavriRulesError; 17,280,032 is 540,001 ms,
    // recordingTooLong.
    const struct {
        std::size_t bytes;
        bool sent;
    } rows[] = {{17'280'030, true}, {17'280'031, false}, {17'280'032, false}, {0, false}};
    const std::vector<std::uint8_t> longest(17'280'032, 0x01);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        ScriptedSending sending({ScriptedSending::reply(200, answerOf({word(0, 1, "0")}))});
        const auto audio = std::span(longest).first(row.bytes);
        std::vector<std::pair<std::int64_t, std::int64_t>> progress;
        const auto identify = [&] {
            return Rules::identify<std::string>(
                audio, slug, sending,
                [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); },
                label);
        };
        if (row.sent) {
            EXPECT_EQ(identify(), std::vector<std::string>{"0@0"});
            EXPECT_EQ(progress,
                      (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 1}}));
            ASSERT_EQ(sending.bodies.size(), 1u);
            EXPECT_LT(sending.bodies[0].size(), OpenRouterRequestLimits::maximumSpeakerBodyBytes);
        } else if (row.bytes == 17'280'032) {
            try {
                identify();
                ADD_FAILURE() << "sent";
            } catch (const OpenRouterTranscriptionError& error) {
                EXPECT_EQ(error.kind(), OpenRouterTranscriptionError::Case::recordingTooLong);
            }
        } else {
            EXPECT_THROW(identify(), KavriRulesError);
        }
        // Both checks come before the first progress call, so a rejected recording sends no body
        // and reports no progress.
        if (!row.sent) {
            EXPECT_TRUE(sending.bodies.empty());
            EXPECT_TRUE(progress.empty());
        }
    }
}

TEST(OpenRouterSpeakerRulesTest, ReadingAndJoining) {
    // Words starting at 10 s or later are dropped and later ends are cut to 10,000 ms.
    const std::int64_t recording = 10'000;
    // In the sorting row, speaker 1's turns at 0 and 3,000 ms stay apart because their 2,500 ms
    // gap exceeds 1,500; the speaker "4.0" reads as the whole number 4.
    const struct {
        const char* name;
        std::vector<std::string> words;
        std::optional<Turns> expected;
    } rows[] = {
        {"a gap of 1,400 ms joins", {word(0, 0.5, "0"), word(1.9, 2.4, "0")}, Turns{{0, 2400, 0}}},
        {"a gap of 1,600 ms splits",
         {word(0, 0.5, "0"), word(2.1, 2.6, "0")},
         Turns{{0, 500, 0}, {2100, 2600, 0}}},
        {"another speaker breaks the run",
         {word(0, 1, "0"), word(0.5, 0.8, "1"), word(1.2, 1.5, "0")},
         Turns{{0, 1000, 0}, {500, 800, 1}, {1200, 1500, 0}}},
        {"an overlap keeps the later end",
         {word(0, 2, "3"), word(1, 1.5, "3")},
         Turns{{0, 2000, 3}}},
        {"sorted by start, reading order among equal starts",
         {word(3, 4, "1"), word(0, 1, "2"), word(0, 0.5, "1")},
         Turns{{0, 1000, 2}, {0, 500, 1}, {3000, 4000, 1}}},
        {"an empty word lasts 1 ms", {word(1, 1, "0")}, Turns{{1000, 1001, 0}}},
        {"words at or after the end are skipped, a late end is cut",
         {word(9.5, 12, "0"), word(10, 11, "1"), word(10.0004, 11, "1")},
         Turns{{9500, 10'000, 0}}},
        {"speaker numbers are whole numbers of any sign",
         {word(0, 1, "-4"), word(2, 3, "4.0")},
         Turns{{0, 1000, -4}, {2000, 3000, 4}}},
        {"no words", {}, Turns{}},
        {"a text speaker", {word(0, 1, "\"1\"")}, std::nullopt},
        {"a speaker of 1e300", {word(0, 1, "1e300")}, std::nullopt},
        {"a fractional speaker", {word(0, 1, "0.5")}, std::nullopt},
        {"a null speaker", {word(0, 1, "null")}, std::nullopt},
        {"an end before the start", {word(2, 1, "0")}, std::nullopt},
        {"a start below zero", {word(-0.5, 1, "0")}, std::nullopt},
        {"an infinite end", {"{\"start\":0,\"end\":1e999,\"speaker\":0}"}, std::nullopt},
        {"an end past signed 64-bit milliseconds",
         {"{\"start\":0,\"end\":1e17,\"speaker\":0}"},
         std::nullopt},
        {"a word without a start", {"{\"end\":1,\"speaker\":0}"}, std::nullopt},
        {"a word that is no object", {"[0,1,0]"}, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Rules::turns(answerOf(row.words), recording), row.expected) << row.name;
    }
    // Bodies that are empty, not JSON, a list, or without a words list are unreadable as a whole.
    for (const char* answer : {"{}", "{\"words\":{}}", "[]", "words", ""}) {
        EXPECT_EQ(Rules::turns(answer, recording), std::nullopt) << answer;
    }
}

TEST(OpenRouterSpeakerRulesTest, AtMost32768TurnsAfterJoining) {
    // Alternating speakers with half-second words leave every word its own turn, so the turn count
    // equals the word count.
    const auto alternating = [](int count) {
        std::string words;
        for (int i = 0; i < count; ++i) {
            words += (i == 0 ? "" : ",");
            words += "{\"start\":" + std::to_string(i) + ",\"end\":" + std::to_string(i) +
                     ".5,\"speaker\":" + std::to_string(i % 2) + "}";
        }
        return "{\"words\":[" + words + "]}";
    };
    // turns alone does not check the nine-minute limit, and this long duration keeps every word
    // from being skipped.
    const std::int64_t recording = 50'000'000;
    // 40,000 turns exceed the limit; 32,768 reach it exactly and are kept.
    EXPECT_EQ(Rules::turns(alternating(40'000), recording), std::nullopt);
    const auto limit = Rules::turns(alternating(32'768), recording);
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(limit->size(), 32'768u);
}

TEST(OpenRouterSpeakerRulesTest, UnreadableOrUnconvertibleAnswersAreAskedAgain) {
    // The first two answers are unreadable, a text speaker and one too large for 64 bits, so only
    // the third is taken and three bodies are sent.
    const std::vector<std::uint8_t> audio(64'000, 0);  // 2,000 ms
    ScriptedSending sending({ScriptedSending::reply(200, answerOf({word(0, 1, "\"A\"")})),
                             ScriptedSending::reply(200, answerOf({word(0, 1, "1e300")})),
                             ScriptedSending::reply(200, answerOf({word(0, 1, "7")}))});
    EXPECT_EQ(Rules::identify<std::string>(audio, slug, sending, {}, label),
              std::vector<std::string>{"7@0"});
    EXPECT_EQ(sending.bodies.size(), 3u);

    ScriptedSending refusing(std::vector<ScriptedSending::Step>(
        3, ScriptedSending::reply(200, answerOf({word(0, 1, "0"), word(1.5, 1.9, "9")}))));
    // Every scripted reply has a speaker 9 that the conversion refuses, so each answer counts as
    // unreadable and the call ends in requestFailed after three bodies.
    const std::function<std::string(const Turn&)> refuseNine = [](const Turn& turn) {
        if (turn.speaker == 9) throw std::invalid_argument("no ninth speaker");
        return label(turn);
    };
    try {
        Rules::identify(audio, slug, refusing, {}, refuseNine);
        FAIL() << "converted";
    } catch (const OpenRouterTranscriptionError& error) {
        EXPECT_EQ(error.kind(), OpenRouterTranscriptionError::Case::requestFailed);
    }
    EXPECT_EQ(refusing.bodies.size(), 3u);
}

}  // namespace
}  // namespace kavri::openrouterspeakerrulestest
