/*
 * Tests the cloud settings record through its JSON reader, its constructors and its queries. A
 * table of JSON variants is reduced to an outcome text: "ok", "invalid" or the refusal sentence.
 * Every "ok" must also read back equal from its own `json()` output. Further checks cover cutting
 * times to milliseconds, the per-stage defaults, the ordering of `isNewer`, and keeping the key
 * out of text.
 */
#include "backend/models/PrivateBetaOpenRouterSettings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "rules/KavriRulesError.hpp"

namespace kavri::privatebetaopenroutersettingstest {
namespace {

using Settings = PrivateBetaOpenRouterSettings;

// Twenty bytes of the accepted key shape. Dropping its first byte gives the 19-byte row that must
// fail.
const std::string key20 = "sk-or-v1-0123456789a";

// A valid record with no cloud stage unless `transcription` says so; rows derive their variants
// from it.
Json settings(Json key, const char* transcription = "computer") {
    return Json::object({{"key", std::move(key)},
                         {"stages", Json::object({{"transcription", transcription},
                                                  {"speakers", "computer"},
                                                  {"outlines", "computer"}})},
                         {"models", Json::object({{"transcription", "openai/whisper-1"},
                                                  {"speakers", nullptr},
                                                  {"outlines", nullptr}})},
                         {"modelsChangedAtUtc", "2025-03-01T10:00:00.000Z"},
                         {"changedAtUtc", "2025-03-01T11:00:00.000Z"}});
}

// The JSON pointer replaces the member at the path, or adds it, as "/version" does for the
// sixth-key row.
Json with(Json json, const std::string& path, Json value) {
    json[Json::json_pointer(path)] = std::move(value);
    return json;
}

Json without(Json json, const std::string& key) {
    json.erase(key);
    return json;
}

// "ok" (and the record writes back equal), "invalid", or the rules' sentence.
std::string outcome(const Json& json) {
    // PrivateBetaOperationError is caught before KavriRulesError, so the outcome tells the two
    // error kinds apart. "?" marks a refusal without a sentence.
    try {
        const Settings read = Settings::read(json);
        EXPECT_EQ(Settings::read(read.json()), read);
        return "ok";
    } catch (const PrivateBetaOperationError&) {
        return "invalid";
    } catch (const KavriRulesError& error) {
        return error.sentence().value_or("?");
    }
}

TEST(PrivateBetaOpenRouterSettingsTest, ReadingRows) {
    const Json good = settings(nullptr);
    const Json keyed = settings(key20, "openrouter");
    // Four stage keys, so the stage count check fails.
    Json fourthStage = good;
    fourthStage["stages"]["notes"] = "computer";
    struct Row {
        const char* name;
        Json json;
        const char* expected;
    };
    // The empty and spaced model rows pass `models`, which takes any text. The constructor's slug
    // check then makes them "invalid" rather than a refusal. The changed-time rows likewise give
    // "invalid" where the models time gives sentences.
    const std::vector<Row> rows = {
        {"no key, all computer", good, "ok"},
        {"no key, one cloud stage", settings(nullptr, "openrouter"), "invalid"},
        {"key and cloud stage", keyed, "ok"},
        {"key 19 bytes", with(keyed, "/key", key20.substr(1)), "invalid"},
        {"key with a space", with(keyed, "/key", "sk-or-v1 0123456789a"), "invalid"},
        {"key 256 bytes", with(keyed, "/key", std::string(256, 'k')), "ok"},
        {"key 257 bytes", with(keyed, "/key", std::string(257, 'k')), "invalid"},
        {"key a number", with(keyed, "/key", 5), "invalid"},
        {"stage missing",
         with(good, "/stages",
              Json::object({{"transcription", "computer"}, {"speakers", "computer"}})),
         "invalid"},
        {"fourth stage", fourthStage, "invalid"},
        {"capital backend", with(keyed, "/stages/speakers", "OpenRouter"), "invalid"},
        {"stages an array", with(good, "/stages", Json::array()), "invalid"},
        {"sixth key", with(good, "/version", 1), "invalid"},
        {"key missing", without(good, "key"), "invalid"},
        {"all models null",
         with(good, "/models",
              Json::object(
                  {{"transcription", nullptr}, {"speakers", nullptr}, {"outlines", nullptr}})),
         "ok"},
        {"models missing a stage",
         with(good, "/models", Json::object({{"transcription", nullptr}, {"speakers", nullptr}})),
         "the OpenRouter models do not name exactly the three stages"},
        {"models a fourth key", with(good, "/models/notes", nullptr),
         "the OpenRouter models do not name exactly the three stages"},
        {"model a number", with(good, "/models/speakers", 4),
         "an OpenRouter model is neither a name nor null"},
        {"model empty", with(good, "/models/speakers", ""), "invalid"},
        {"model with a space", with(good, "/models/speakers", "a b"), "invalid"},
        {"models time without milliseconds",
         with(good, "/modelsChangedAtUtc", "2025-03-01T10:00:00Z"),
         "the time the OpenRouter models were chosen is not canonical UTC"},
        {"models time a number", with(good, "/modelsChangedAtUtc", 1),
         "the time the OpenRouter models were chosen is neither a time nor null"},
        {"models time null", with(good, "/modelsChangedAtUtc", nullptr), "ok"},
        {"years beyond the nanosecond clock",
         with(with(good, "/modelsChangedAtUtc", "9999-01-01T00:00:00.000Z"), "/changedAtUtc",
              "6239-01-01T00:00:00.000Z"),
         "ok"},
        {"changed time without milliseconds", with(good, "/changedAtUtc", "2025-03-01T10:00:00Z"),
         "invalid"},
        {"changed time a number", with(good, "/changedAtUtc", 1), "invalid"},
    };
    // `name` identifies the failing row.
    for (const auto& row : rows) EXPECT_EQ(outcome(row.json), row.expected) << row.name;
}

TEST(PrivateBetaOpenRouterSettingsTest, TimesAndQueries) {
    // Adds 600 microseconds past .345. The record writes .345, not .346, so times are cut, not
    // rounded.
    const auto time =
        *PrivateBetaOperationUTC::date("2025-03-01T10:00:12.345Z") + std::chrono::microseconds(600);
    const Settings record(key20,
                          {{"transcription", PrivateBetaStageBackend::openRouter},
                           {"speakers", PrivateBetaStageBackend::computer},
                           {"outlines", PrivateBetaStageBackend::computer}},
                          {{"outlines", "anthropic/claude"}}, time, time);
    EXPECT_EQ(record.json()["changedAtUtc"], "2025-03-01T10:00:12.345Z");
    EXPECT_EQ(record.json()["modelsChangedAtUtc"], "2025-03-01T10:00:12.345Z");
    EXPECT_EQ(record.json()["models"], Json::object({{"transcription", nullptr},
                                                     {"speakers", nullptr},
                                                     {"outlines", "anthropic/claude"}}));
    // Reading the written record gives back an equal record, with times already cut.
    EXPECT_EQ(Settings::read(record.json()), record);
    EXPECT_EQ(record.backend("transcription"), PrivateBetaStageBackend::openRouter);
    EXPECT_EQ(record.backend("notes"), PrivateBetaStageBackend::computer);
    EXPECT_EQ(record.model("speakers"), std::nullopt);
    EXPECT_EQ(record.model("outlines"), "anthropic/claude");
    EXPECT_TRUE(record.isNewer(std::nullopt));
    // Equal change times: not newer than itself.
    EXPECT_FALSE(record.isNewer(record));
    // Exactly one millisecond later is enough to be newer, without a key and with no models.
    const Settings later(std::nullopt,
                         {{"transcription", PrivateBetaStageBackend::computer},
                          {"speakers", PrivateBetaStageBackend::computer},
                          {"outlines", PrivateBetaStageBackend::computer}},
                         {}, std::nullopt, time + std::chrono::milliseconds(1));
    EXPECT_TRUE(later.isNewer(record));
    EXPECT_FALSE(record.isNewer(later));
    // One stage instead of three fails the constructor directly.
    EXPECT_THROW(Settings(std::nullopt, {{"transcription", PrivateBetaStageBackend::computer}}, {},
                          std::nullopt, time),
                 PrivateBetaOperationError);
}

TEST(PrivateBetaOpenRouterSettingsTest, TheKeyNeverShowsInText) {
    const Settings record = Settings::read(settings(key20, "openrouter"));
    std::ostringstream text;
    text << record;
    EXPECT_EQ(text.str(), "PrivateBetaOpenRouterSettings(redacted)");
    try {
        // A trailing space breaks the key shape. The test checks that the error text does not
        // contain the key.
        Settings::read(with(settings(key20), "/key", key20 + " "));
        FAIL();
    } catch (const PrivateBetaOperationError& error) {
        EXPECT_EQ(std::string(error.what()).find(key20), std::string::npos);
    }
}

}  // namespace
}  // namespace kavri::privatebetaopenroutersettingstest
