/*
 * Tests NotesSettings on full, lenient and broken settings texts. They cover each accessor's
 * reading of the shared fixture, the layering of retry over later attempts and the tolerated odd
 * optional keys. They also cover full lower-casing of commentary and a table pairing texts with
 * the refusal each must give, or <accepted>.
 */
#include "rules/notes/NotesSettings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rules/KavriRulesError.hpp"
#include "rules/notes/NotesFixtures.hpp"

namespace kavri {
namespace {

const std::string shapeRefusal = "the run's settings are not their shape";
const std::string longRefusal = "the run's long-recording stages are not their shape";
// Valid checks and values members without the outer braces, so a test can append further top-level
// keys after a comma.
const std::string checksAndValues =
    R"("checks":{"commentary":["Hope"]},"values":{"unknownLanguage":"?","unknownSpeakers":"?"})";

// Turns constructing settings from a text into a sentence, so the table compares outcomes as
// strings.
std::string refusalOf(const std::string& text) {
    return notesFixtures::refusalOf([&] { NotesSettings settings(text); });
}

TEST(NotesSettingsTest, ReadsEveryPart) {
    const NotesSettings settings(notesFixtures::settings);
    // Only temperature is left of the fixture's top-level keys; checks, values, retry and
    // cacheTranscript are taken by the rules.
    EXPECT_EQ(settings.request(), Json::parse(R"({"temperature":0.2})"));
    EXPECT_EQ(settings.retry(), Json::parse(R"({"temperature":0.7,"top_p":0.9})"));
    EXPECT_TRUE(settings.cacheTranscript());
    EXPECT_FALSE(settings.longRecording().has_value());
    EXPECT_EQ(settings.commentary(), (std::vector<std::string>{"hope", "let me know"}));
    EXPECT_EQ(settings.unknownLanguage(), "an unknown language");
    EXPECT_EQ(settings.unknownSpeakers(), "unnamed speakers");
    EXPECT_EQ(settings.words().at("de").at("speaker"), "Sprecher");
    // words holds exactly what the settings give, with no merging across languages: en has two
    // entries and de one.
    EXPECT_EQ(settings.words().at("en").size(), 2u);
}

TEST(NotesSettingsTest, RetryOverridesOnlyLaterAttempts) {
    const NotesSettings settings(
        "{" + checksAndValues +
        R"(,"temperature":0.2,"max_tokens":9,"retry":{"temperature":0.7,"seed":4}})");
    EXPECT_EQ(settings.request(1), Json::parse(R"({"temperature":0.2,"max_tokens":9})"));
    // seed is added and temperature replaced, while max_tokens keeps its first-attempt value; the
    // third attempt matches the second.
    EXPECT_EQ(settings.request(2), Json::parse(R"({"temperature":0.7,"max_tokens":9,"seed":4})"));
    EXPECT_EQ(settings.request(3), settings.request(2));
}

TEST(NotesSettingsTest, LenientOptionalKeys) {
    // A non-object retry and a non-boolean cacheTranscript fall back to their defaults, and a null
    // top_k passes through to the request.
    const NotesSettings odd("{" + checksAndValues +
                            R"(,"retry":3,"cacheTranscript":"yes","top_k":null})");
    EXPECT_EQ(odd.retry(), Json::object());
    EXPECT_FALSE(odd.cacheTranscript());
    EXPECT_EQ(odd.request(2), Json::parse(R"({"top_k":null})"));
    // Extra keys inside checks and values are ignored rather than refused, and since those parts
    // are erased whole they never reach the request.
    const NotesSettings extra(
        R"({"checks":{"commentary":[],"other":1},"values":{"unknownLanguage":"","unknownSpeakers":"","x":[]}})");
    EXPECT_TRUE(extra.words().empty());
}

TEST(NotesSettingsTest, CommentaryIsLowerCasedFully) {
    const NotesSettings settings(
        R"({"checks":{"commentary":["HOPE","\u00C9T\u00C9","STRASSE"]},"values":{"unknownLanguage":"","unknownSpeakers":""}})");
    // The escaped capital É comes back as its lower-case UTF-8 bytes, so commentary lower-casing
    // reaches beyond ASCII.
    EXPECT_EQ(settings.commentary(),
              (std::vector<std::string>{"hope", "\xC3\xA9t\xC3\xA9", "strasse"}));
}

TEST(NotesSettingsTest, LongRecordingPlan) {
    const NotesSettings settings(
        "{" + checksAndValues +
        R"(,"longRecording":{"thresholdTokens":100,"chunkTokens":40.0,"overlapTokens":0,"maxTokens":300,"stage1":"S1 {{chunk}}","stage2Block":"S2"}})");
    ASSERT_TRUE(settings.longRecording().has_value());
    EXPECT_EQ(*settings.longRecording(), NotesLongRecording(100, 40, 0, 300, "S1 {{chunk}}", "S2"));
    EXPECT_EQ(settings.request(), Json::object());
}

TEST(NotesSettingsTest, Refusals) {
    const std::string plan =
        R"("thresholdTokens":1,"chunkTokens":2,"overlapTokens":1,"maxTokens":1,"stage1":"","stage2Block":"")";
    auto withPlan = [&](const std::string& planText) {
        return "{" + checksAndValues + R"(,"longRecording":)" + planText + "}";
    };
    // Replaces one member of the boundary plan, so each such case differs from an accepted plan in
    // a single value.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string changed = plan;
        changed.replace(changed.find(from), from.size(), to);
        return withPlan("{" + changed + "}");
    };
    // Unparsable text, a non-object root, missing or mistyped checks, values and words, and an
    // infinite number give the settings sentence. A null, non-object, incomplete, out-of-bounds,
    // fractional, boolean or non-string plan gives the long-recording one.
    const std::pair<std::string, std::string> cases[] = {
        {"{" + checksAndValues + "}", "<accepted>"},
        {withPlan("{" + plan + "}"), "<accepted>"},
        {"", shapeRefusal},
        {"[]", shapeRefusal},
        {"{", shapeRefusal},
        {"{} x", shapeRefusal},
        {R"({"values":{"unknownLanguage":"","unknownSpeakers":""}})", shapeRefusal},
        {R"({"checks":{},"values":{"unknownLanguage":"","unknownSpeakers":""}})", shapeRefusal},
        {R"({"checks":{"commentary":[1]},"values":{"unknownLanguage":"","unknownSpeakers":""}})",
         shapeRefusal},
        {R"({"checks":{"commentary":[]},"values":{"unknownLanguage":""}})", shapeRefusal},
        {R"({"checks":{"commentary":[]},"values":{"unknownLanguage":"","unknownSpeakers":null}})",
         shapeRefusal},
        {R"({"checks":{"commentary":[]},"values":{"unknownLanguage":"","unknownSpeakers":"","words":[]}})",
         shapeRefusal},
        {R"({"checks":{"commentary":[]},"values":{"unknownLanguage":"","unknownSpeakers":"","words":{"en":"x"}}})",
         shapeRefusal},
        {R"({"checks":{"commentary":[]},"values":{"unknownLanguage":"","unknownSpeakers":"","words":{"en":{"a":1}}}})",
         shapeRefusal},
        {"{" + checksAndValues + R"(,"temperature":1e400})", shapeRefusal},
        {withPlan("null"), longRefusal},
        {withPlan("[]"), longRefusal},
        {withPlan(R"({"thresholdTokens":1})"), longRefusal},
        {replaced(R"("thresholdTokens":1)", R"("thresholdTokens":0)"), longRefusal},
        {replaced(R"("chunkTokens":2)", R"("chunkTokens":1)"), longRefusal},
        {replaced(R"("overlapTokens":1)", R"("overlapTokens":-1)"), longRefusal},
        {replaced(R"("maxTokens":1)", R"("maxTokens":0)"), longRefusal},
        {replaced(R"("chunkTokens":2)", R"("chunkTokens":2.5)"), longRefusal},
        {replaced(R"("chunkTokens":2)", R"("chunkTokens":true)"), longRefusal},
        {replaced(R"("stage1":"")", R"("stage1":1)"), longRefusal},
    };
    // The text is streamed on failure, so a failing row names itself.
    for (const auto& [text, refusal] : cases) EXPECT_EQ(refusalOf(text), refusal) << text;
}

}  // namespace
}  // namespace kavri
