/*
 * Table tests for reading a settings record: each accepted input must also survive a round trip
 * through json(). Further tests check that an error's description names the case and key but never
 * the value, that merging gives the same result in both orders, and that the constructor checks
 * values and cuts times to milliseconds.
 */
#include "backend/recordings/PrivateBetaPersonSettings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/host/PrivateBetaOperationUTC.hpp"

namespace kavri::privatebetapersonsettingstest {
namespace {

using Settings = PrivateBetaPersonSettings;
using Error = PrivateBetaPersonSettingsError;

const char* const noon = "2025-03-01T12:00:00.000Z";

// Builds a well-formed entry by default; passing any JSON as value or time makes the malformed
// variants.
Json entry(Json value, Json changedAt = noon) {
    return Json::object({{"value", std::move(value)}, {"changedAtUtc", std::move(changedAt)}});
}

// "ok", or the error's case and key.
std::string outcome(const Json* json) {
    try {
        // A throw from read lands in the catch below, so the answer is the error's description.
        const Settings settings = Settings::read(json);
        const Json written = settings.json();
        // Every accepted input must read back equal from its own json() output.
        EXPECT_EQ(Settings::read(&written), settings);
        return "ok";
    } catch (const Error& error) {
        return error.description();
    }
}

// A one-entry record; a bad time text would dereference an empty optional.
Settings at(const char* key, const char* value, const char* time) {
    return Settings({{key, Settings::Setting(value, *PrivateBetaOperationUTC::date(time))}});
}

TEST(PrivateBetaPersonSettingsTest, ReadingRows) {
    // Named cut because it holds a single admitted entry out of the four keys.
    const Json cut = Json::object({{"clock-format-v1", entry("twelve")}});
    Json thirdKey = entry("twelve");
    // A third member makes the entry unreadable although its two usual members are fine.
    thirdKey["extra"] = 1;
    Json noTime = entry("twelve");
    noTime.erase("changedAtUtc");
    struct Row {
        const char* name;
        std::optional<Json> json;
        const char* expected;
    };
    // In the last three rows several keys are wrong at once, so the expected key shows the order
    // of checks. "app-language-v1" sorts before "clock-format-v1", so it is named first. An
    // unreadable clock entry wins over an earlier non-admitted key because every shape is checked
    // first. "clock-format-v1" sorts before "z-key", so it is named.
    const std::vector<Row> rows = {
        {"absent", std::nullopt, "notARecord"},
        {"null", Json(nullptr), "notARecord"},
        {"string", Json("x"), "notARecord"},
        {"array", Json::array(), "notARecord"},
        {"empty", Json::object(), "ok"},
        {"one", cut, "ok"},
        {"year beyond the nanosecond clock",
         Json::object({{"clock-format-v1", entry("twelve", "9999-12-31T23:59:59.999Z")}}), "ok"},
        {"all four",
         Json::object({{"app-language-v1", entry("da")},
                       {"clock-format-v1", entry("twentyFour")},
                       {"data-backend-audio-v1", entry("leftOut")},
                       {"transcription-language-v1", entry("automatic")}}),
         "ok"},
        {"empty value", Json::object({{"clock-format-v1", entry("")}}),
         "unreadable (key \"clock-format-v1\")"},
        {"number value", Json::object({{"clock-format-v1", entry(12)}}),
         "unreadable (key \"clock-format-v1\")"},
        {"null value", Json::object({{"clock-format-v1", entry(nullptr)}}),
         "unreadable (key \"clock-format-v1\")"},
        {"third key", Json::object({{"clock-format-v1", thirdKey}}),
         "unreadable (key \"clock-format-v1\")"},
        {"no time", Json::object({{"clock-format-v1", noTime}}),
         "unreadable (key \"clock-format-v1\")"},
        {"time without milliseconds",
         Json::object({{"clock-format-v1", entry("twelve", "2025-03-01T12:00:00Z")}}),
         "unreadable (key \"clock-format-v1\")"},
        {"not shared", Json::object({{"theme-v1", entry("dark")}}), "notShared (key \"theme-v1\")"},
        {"not admitted", Json::object({{"clock-format-v1", entry("eleven")}}),
         "notAdmitted (key \"clock-format-v1\")"},
        {"capitals", Json::object({{"app-language-v1", entry("EN")}}),
         "notAdmitted (key \"app-language-v1\")"},
        {"ascending order names the first",
         Json::object({{"clock-format-v1", entry("bad")}, {"app-language-v1", entry("bad")}}),
         "notAdmitted (key \"app-language-v1\")"},
        {"unreadable before admission",
         Json::object({{"app-language-v1", entry("bad")}, {"clock-format-v1", entry(1)}}),
         "unreadable (key \"clock-format-v1\")"},
        {"unreadable in ascending order",
         Json::object({{"z-key", entry(1)}, {"clock-format-v1", entry(1)}}),
         "unreadable (key \"clock-format-v1\")"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(outcome(row.json ? &*row.json : nullptr), row.expected) << row.name;
}

TEST(PrivateBetaPersonSettingsTest, TheErrorNamesNoValue) {
    try {
        const Json json = Json::object({{"clock-format-v1", entry("secret-value")}});
        Settings::read(&json);
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Case::notAdmitted);
        EXPECT_EQ(error.key(), "clock-format-v1");
        EXPECT_EQ(std::string(error.what()).find("secret-value"), std::string::npos);
        EXPECT_EQ(error.typeName(), "PrivateBetaPersonSettingsError");
        // Code 2 is the position of notAdmitted in Case.
        EXPECT_EQ(error.code(), 2);
    }
}

TEST(PrivateBetaPersonSettingsTest, MergeTableInBothOrders) {
    // One millisecond after noon, the smallest step a stored time can show.
    const char* const later = "2025-03-01T12:00:00.001Z";
    struct Row {
        const char* name;
        Settings a;
        Settings b;
        Settings expected;
    };
    // Both entries at noon, for the rows where nothing conflicts.
    const Settings both = Settings(
        {{"app-language-v1", Settings::Setting("da", *PrivateBetaOperationUTC::date(noon))},
         {"clock-format-v1", Settings::Setting("twelve", *PrivateBetaOperationUTC::date(noon))}});
    const std::vector<Row> rows = {
        {"later wins", at("app-language-v1", "da", noon), at("app-language-v1", "en", later),
         at("app-language-v1", "en", later)},
        {"later wins though smaller", at("app-language-v1", "en", noon),
         at("app-language-v1", "da", later), at("app-language-v1", "da", later)},
        {"tie to the greater value", at("app-language-v1", "da", noon),
         at("app-language-v1", "en", noon), at("app-language-v1", "en", noon)},
        {"empty changes nothing", both, Settings::empty(), both},
        {"disjoint keys join", at("app-language-v1", "da", noon),
         at("clock-format-v1", "twelve", noon), both},
    };
    // Each row is checked in both orders, which proves the tie rule makes merging independent of
    // which copy merges which.
    for (const auto& row : rows) {
        EXPECT_EQ(row.a.merged(row.b), row.expected) << row.name;
        EXPECT_EQ(row.b.merged(row.a), row.expected) << row.name << " (reversed)";
    }
}

TEST(PrivateBetaPersonSettingsTest, BuildingChecksAndCutsTimes) {
    // 1,500 µs past noon is written as ".001Z": the time is cut, not rounded.
    const auto time = *PrivateBetaOperationUTC::date(noon) + std::chrono::microseconds(1'500);
    const Settings settings({{"clock-format-v1", Settings::Setting("twelve", time)}});
    EXPECT_EQ(settings.json()["clock-format-v1"]["changedAtUtc"], "2025-03-01T12:00:00.001Z");
    // Admission is case-sensitive, so "Twelve" is refused where "twelve" is admitted.
    EXPECT_THROW(Settings({{"clock-format-v1", Settings::Setting("Twelve", time)}}), Error);
    EXPECT_EQ(Settings::empty().json(), Json::object());
}

}  // namespace
}  // namespace kavri::privatebetapersonsettingstest
