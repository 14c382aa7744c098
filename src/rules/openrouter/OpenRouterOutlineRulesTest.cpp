/*
 * Checks the OpenRouter notes rules against fixed inputs: the model table and constants, one
 * request body byte for byte against stored test data, table-driven body and reply cases, the
 * token estimate, and a full generate run. The run uses a ScriptedSending that replays canned
 * replies or errors and records each body sent. Bodies other than the stored one are parsed and
 * compared as JSON values, so key order does not affect those cases.
 */
#include "rules/openrouter/OpenRouterOutlineRules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/testing/TestData.hpp"
#include "rules/notes/NotesFixtures.hpp"
#include "rules/openrouter/ScriptedSending.hpp"

namespace kavri::openrouteroutlinerulestest {
namespace {

using testing::ScriptedSending;
using Rules = OpenRouterOutlineRules;

// The slug under test; ModelsAndConstants also checks that it is the standard model's slug.
const std::string slug = "anthropic/claude-haiku-5.5";

// Bodies compare as JSON values whatever the order of their keys.
nlohmann::json unordered(const Json& value) {
    // Dumping and reparsing gives a value of the same type that bodyOf returns, so the two compare
    // structurally.
    return nlohmann::json::parse(value.dump());
}

nlohmann::json bodyOf(const NotesQuestion& question, const std::string& settings) {
    // Settings arrive as JSON text and the written body is parsed back, so each row is compared as
    // a value.
    return nlohmann::json::parse(Rules::requestBody(slug, question, Json::parse(settings)));
}

TEST(OpenRouterOutlineRulesTest, ModelsAndConstants) {
    const auto& models = Rules::models();
    EXPECT_EQ(models.size(), 10u);
    for (const auto& [identifier, model] : models) EXPECT_EQ(identifier, "openrouter:" + model);
    EXPECT_EQ(models.at("openrouter:x-ai/grok-4.7"), "x-ai/grok-4.7");
    EXPECT_EQ(models.at(std::string(Rules::standard)), slug);
    EXPECT_EQ(Rules::engineRevision, "openrouter-chat-completions-v2");
}

TEST(OpenRouterOutlineRulesTest, BodyWithCacheControlIsTheGoldenBytes) {
    const NotesQuestion question{"Write notes/summaries in Français.",
                                 {"Transcript:\n[00:00:01] Hi \"all\"", "Write the notes."},
                                 true,
                                 900};
    // The settings mix members that must be copied (temperature, repeat_penalty, stop) with ones
    // the body drops (max_tokens, seed, retry). They also hold a provider whose zdr is overridden
    // and thinking switched off, so the stored bytes cover each branch of requestBody with a
    // cached two-part question.
    const Json settings = Json::parse(
        R"({"temperature":0.2,"repeat_penalty":1.1,"max_tokens":9,"stop":["</notes>"],)"
        R"("provider":{"order":["a"],"zdr":false},"chat_template_kwargs":{"enable_thinking":false},)"
        R"("seed":7,"retry":{"temperature":0.7}})");
    // Compared as exact text, so any change in key order, spacing or escaping from
    // JsonWriter::platformStyle makes this fail.
    EXPECT_EQ(Rules::requestBody(slug, question, settings),
              testing::testDataBytes("openrouter/notes-cached.json"));
}

TEST(OpenRouterOutlineRulesTest, BodyCases) {
    // one has a single part with caching on, two has two parts with caching off, and none has no
    // parts; all ask for max_tokens 5.
    const NotesQuestion one{"S", {"only"}, true, 5};
    const NotesQuestion two{"S", {"a", "b"}, false, 5};
    const NotesQuestion none{"S", {}, true, 5};
    // Each row gives the question, the settings text and the parts of the expected body that vary.
    // frequency_penalty in the sampling row and the extra member "x" beside enable_thinking must
    // not appear in the body.
    const struct {
        const char* name;
        NotesQuestion question;
        std::string settings;
        Json user;   // the user message's content
        Json extra;  // members beyond model, messages, max_tokens and provider
        Json provider;
    } rows[] = {
        {"one cached part goes as text", one, "{}", "only", Json::object(), {{"zdr", true}}},
        {"parts without caching are joined", two, "{}", "a\n\nb", Json::object(), {{"zdr", true}}},
        {"no parts give the empty text", none, "{}", "", Json::object(), {{"zdr", true}}},
        {"sampling settings are copied under their request names",
         two,
         R"({"temperature":0.2,"top_p":0.9,"top_k":40,"min_p":0.05,"presence_penalty":0.5,)"
         R"("repeat_penalty":1.1,"stop":["x"],"max_tokens":9,"frequency_penalty":1})",
         "a\n\nb",
         {{"temperature", 0.2},
          {"top_p", 0.9},
          {"top_k", 40},
          {"min_p", 0.05},
          {"presence_penalty", 0.5},
          {"repetition_penalty", 1.1},
          {"stop", {"x"}}},
         {{"zdr", true}}},
        {"any value is copied unchanged",
         two,
         R"({"temperature":"warm","top_k":null})",
         "a\n\nb",
         {{"temperature", "warm"}, {"top_k", nullptr}},
         {{"zdr", true}}},
        {"thinking on adds nothing",
         two,
         R"({"chat_template_kwargs":{"enable_thinking":true}})",
         "a\n\nb",
         Json::object(),
         {{"zdr", true}}},
        {"thinking off as text adds nothing",
         two,
         R"({"chat_template_kwargs":{"enable_thinking":"false"}})",
         "a\n\nb",
         Json::object(),
         {{"zdr", true}}},
        {"thinking off excludes reasoning",
         two,
         R"({"chat_template_kwargs":{"enable_thinking":false,"x":1}})",
         "a\n\nb",
         {{"reasoning", {{"exclude", true}}}},
         {{"zdr", true}}},
        {"a provider object keeps its entries, zdr forced",
         two,
         R"({"provider":{"order":["b"],"zdr":false}})",
         "a\n\nb",
         Json::object(),
         {{"order", {"b"}}, {"zdr", true}}},
        {"a provider that is no object counts as none",
         two,
         R"({"provider":"x"})",
         "a\n\nb",
         Json::object(),
         {{"zdr", true}}},
        {"settings that are no object count as empty",
         two,
         "[1]",
         "a\n\nb",
         Json::object(),
         {{"zdr", true}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto body = bodyOf(row.question, row.settings);
        // The fixed part of every expected body: model, the system and user messages, max_tokens 5
        // taken from the question, and the row's provider.
        Json expected{
            {"model", slug},
            {"messages",
             {{{"role", "system"}, {"content", "S"}}, {{"role", "user"}, {"content", row.user}}}},
            {"max_tokens", 5},
            {"provider", row.provider}};
        // Extras are merged in last, at the top level, beside the fixed four members.
        for (const auto& [key, value] : row.extra.items()) expected[key] = value;
        EXPECT_EQ(body, unordered(expected));
    }
}

TEST(OpenRouterOutlineRulesTest, AnswerReading) {
    // Rows pair a raw reply with its expected reading. Cut is true only for exact "length", and
    // extra choices are ignored when all are objects. None is expected for empty or non-array
    // choices, a non-object choice, non-string or missing content, an error reply and text that is
    // not JSON.
    const struct {
        std::string answer;
        std::optional<NotesAnswer> expected;
    } rows[] = {
        {R"({"choices":[{"message":{"content":" # Notes "},"finish_reason":"length"}]})",
         NotesAnswer{" # Notes ", true}},
        {R"({"choices":[{"message":{"content":"n"},"finish_reason":"stop"},{"x":1}]})",
         NotesAnswer{"n", false}},
        {R"({"choices":[{"message":{"content":"n"}}]})", NotesAnswer{"n", false}},
        {R"({"choices":[{"message":{"content":"n"},"finish_reason":null}]})",
         NotesAnswer{"n", false}},
        {R"({"choices":[{"message":{"content":""},"finish_reason":"LENGTH"}]})",
         NotesAnswer{"", false}},
        {R"({"choices":[]})", std::nullopt},
        {R"({"choices":{}})", std::nullopt},
        {R"({"choices":[1]})", std::nullopt},
        {R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
        {R"({"choices":[{"message":"n"}]})", std::nullopt},
        {R"({"choices":[{"text":"n"}]})", std::nullopt},
        {R"({"error":{"message":"x"}})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(Rules::answer(row.answer), row.expected) << row.answer;
}

TEST(OpenRouterOutlineRulesTest, TokensAreUserPerceivedCharactersByFour) {
    // 0 characters give 0, 4 give 1 and 5 give 2. The six-byte escaped text also comes to 1, so
    // the count is not of bytes.
    EXPECT_EQ(Rules::estimatedTokens({"", "abcd", "abcde",
                                      "e\xCC\x81"
                                      "e\xCC\x81",
                                      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"}),
              (std::vector<std::int64_t>{0, 1, 2, 1, 1}));
}

TEST(OpenRouterOutlineRulesTest, GeneratesThroughTheSendLoopAskingAgainOnUnreadableAnswers) {
    const std::string notes = "# Title\n## Summary\n- it began";
    // The first reply has an empty choices array, which answer reads as none, and the second
    // carries the notes, so two bodies must have been sent.
    ScriptedSending sending(
        {ScriptedSending::reply(200, R"({"choices":[]})"),
         ScriptedSending::reply(
             200,
             Json{{"choices", {{{"message", {{"content", notes}}}, {"finish_reason", "stop"}}}}}
                 .dump())});
    const std::vector<OutlineLine> lines{{1, "S0", "it began", 0, 1000}};
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto outline = Rules::generate(
        lines, notesFixtures::run({"## Summary"}), "en", slug, sending,
        [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
    EXPECT_EQ(outline.markdown, notes);
    EXPECT_FALSE(outline.formatWarning);
    ASSERT_EQ(sending.bodies.size(), 2u);
    const Json body = Json::parse(sending.bodies[0]);
    // temperature 0.2 and max_tokens 2048 are not set in this test; they reach the body through
    // notesFixtures::run and the orchestration.
    EXPECT_EQ(body.at("model"), slug);
    EXPECT_EQ(body.at("temperature"), 0.2);
    EXPECT_EQ(body.at("max_tokens"), 2048);
    // The last progress report is (1, 1) for this single-line transcript.
    EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{1, 1}));

    // A sending that throws keyMissing checks that the send loop's error leaves generate as the
    // same type, and that it maps to the key reason; an empty progress function is passed here
    // too.
    ScriptedSending noKey({ScriptedSending::throwing(
        OpenRouterTranscriptionError(OpenRouterTranscriptionError::Case::keyMissing))});
    try {
        Rules::generate(lines, notesFixtures::run(), std::nullopt, slug, noKey, {});
        FAIL() << "no error";
    } catch (const OpenRouterTranscriptionError& error) {
        EXPECT_EQ(OpenRouterCallReasons::outline(error), OpenRouterCallReasons::Outline::key);
    }
}

}  // namespace
}  // namespace kavri::openrouteroutlinerulestest
