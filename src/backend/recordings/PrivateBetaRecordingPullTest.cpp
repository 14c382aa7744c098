/*
 * Tests reading the pull_changes plaintext: a full seed read part by part, the size and stage
 * checks that come before parsing, and a table of edited pulls with the outcome each must have.
 * Requests are copies of the fetch manifest's request with the stage rewritten. Seeds come from
 * the fuzz target's data files, and with() layers single edits onto copies of them. outcome()
 * reduces every ending to a word, or a word plus the error's own text, so a row also shows which
 * reader refused the pull.
 */
#include "backend/recordings/PrivateBetaRecordingPull.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "backend/recordings/RecordingTestFixtures.hpp"
#include "platform/testing/TestData.hpp"
#include "rules/KavriRulesError.hpp"

namespace kavri::privatebetarecordingpulltest {
namespace {

using Pull = PrivateBetaRecordingPull;
using recordingtesting::bytesOf;

// Each stage's request is made once and kept in a static map. std::map keeps references valid when
// later entries are inserted, so the returned reference stays usable across calls with other
// stages.
const PrivateBetaOperationRequest& request(const char* stage = "pull_changes") {
    static const Json base =
        recordingtesting::manifestOf(
            testing::testDataJson("recordings/answer-vectors.json")["fetchManifest"])
            .request()
            .json();
    static std::map<std::string, PrivateBetaOperationRequest> requests;
    auto found = requests.find(stage);
    if (found == requests.end()) {
        Json json = base;
        json["stage"] = stage;
        found = requests.emplace(stage, PrivateBetaOperationRequest(json)).first;
    }
    return found->second;
}

// The seed pull of the fuzz target: every kind of change, all settings present.
const Json& full() {
    static const Json json = testing::testDataJson("fuzz/RecordingPull/full");
    return json;
}

// The minimal seed: ReadsEveryPart shows it has no outbox, no OpenRouter settings, no output
// formats and empty person settings.
const Json& first() {
    static const Json json = testing::testDataJson("fuzz/RecordingPull/first-pull");
    return json;
}

// Takes the JSON by value, so nested with() calls stack edits on a copy and never touch the cached
// seeds.
Json with(Json json, const char* key, Json value) {
    json[key] = std::move(value);
    return json;
}

// "ok", "invalid", "wire", "rules: sentence" or "settings: description".
std::string outcome(const std::string& text, const PrivateBetaOperationRequest& on = request()) {
    try {
        const Pull pull(bytesOf(text), on);
        return "ok";
    } catch (const PrivateBetaOperationError&) {
        return "invalid";
    } catch (const PrivateBetaOperationWireError& error) {
        // Wire errors of any kind other than invalidMessage become "?", which no row expects, so
        // they fail the test.
        return error.kind() == PrivateBetaOperationWireError::Case::invalidMessage ? "wire" : "?";
    } catch (const KavriRulesError& error) {
        return "rules: " + error.sentence().value_or("");
    } catch (const PrivateBetaPersonSettingsError& error) {
        return "settings: " + error.description();
    }
}

std::string outcome(const Json& json) {
    return outcome(json.dump());
}

// Copies the full seed's last proposal once per sequence, so only the numbering differs between
// entries.
std::vector<Json> proposals(std::vector<std::int64_t> sequences) {
    std::vector<Json> list;
    for (const auto sequence : sequences) {
        Json change = full()["proposals"].back();
        change["sequence"] = sequence;
        list.push_back(change);
    }
    return list;
}

// Returns 1 to n, for example count(3) = {1, 2, 3}: distinct, in order and at least 1, so only the
// length is under test.
std::vector<std::int64_t> count(std::int64_t n) {
    std::vector<std::int64_t> list;
    for (std::int64_t i = 1; i <= n; ++i) list.push_back(i);
    return list;
}

TEST(PrivateBetaRecordingPullTest, ReadsEveryPart) {
    const Pull pull(bytesOf(full().dump()), request());
    EXPECT_EQ(pull.deviceName(), "Annas iPhone");
    EXPECT_EQ(pull.outboxID(), "fedcba9876543210fedcba9876543210");
    EXPECT_EQ(pull.appliedThrough(), 5);
    EXPECT_EQ(pull.reviews(), (std::vector<std::int64_t>{5, 1}));
    ASSERT_EQ(pull.proposals().size(), 8u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_TRUE(
            OperationJSONEquality::same(pull.proposals()[i].json(), full()["proposals"][i]));
    ASSERT_TRUE(pull.openRouter());
    EXPECT_TRUE(OperationJSONEquality::same(pull.openRouter()->json(), full()["openRouter"]));
    EXPECT_TRUE(
        OperationJSONEquality::same(pull.personSettings().json(), full()["personSettings"]));
    ASSERT_TRUE(pull.outputFormats());
    EXPECT_EQ(pull.outputFormats()->formats().size(), 2u);
    EXPECT_EQ(pull.holdMilliseconds(), 25'000);
    // Rebuilding from the parts through the second constructor must give an equal value.
    EXPECT_EQ(Pull(pull.deviceName(), pull.outboxID(), pull.appliedThrough(), pull.reviews(),
                   pull.proposalListID(), pull.proposals(), pull.openRouter(),
                   pull.personSettings(), pull.outputFormats(), pull.holdMilliseconds()),
              pull);

    const Pull firstPull(bytesOf(first().dump()), request());
    EXPECT_FALSE(firstPull.outboxID());
    EXPECT_FALSE(firstPull.openRouter());
    EXPECT_FALSE(firstPull.outputFormats());
    EXPECT_EQ(firstPull.personSettings(), PrivateBetaPersonSettings::empty());
}

TEST(PrivateBetaRecordingPullTest, SizeAndStageComeFirst) {
    std::string exact = first().dump();
    // Pads the minimal seed with spaces to exactly maximumBytes. One more space is refused as
    // "invalid" although the JSON is still valid, which shows the size check ignores content.
    exact.insert(1, Pull::maximumBytes - exact.size(), ' ');
    EXPECT_EQ(outcome(exact), "ok");
    EXPECT_EQ(outcome(exact + " "), "invalid");
    EXPECT_EQ(outcome(std::string(Pull::maximumBytes + 1, '{')), "invalid");
    EXPECT_EQ(outcome(first().dump(), request("fetch_recording")), "invalid");
    // Empty text passes the size and stage checks and fails in the strict reader, as does a
    // duplicated key.
    EXPECT_EQ(outcome(std::string()), "wire");
    EXPECT_EQ(outcome(std::string(R"({"version":1,"version":2})")), "wire");
}

TEST(PrivateBetaRecordingPullTest, ReadingRowsInOrder) {
    const Json outbox = "fedcba9876543210fedcba9876543210";
    const Json list = "00112233445566778899aabbccddeeff";
    Json missingSettings = first();
    missingSettings.erase("personSettings");
    // Carries two faults at once: a hold of -1 and a proposal with sequence 0. Either one alone
    // gives "invalid".
    Json badProposalAndBound = with(with(first(), "holdMilliseconds", -1), "proposalListId", list);
    badProposalAndBound["proposals"] = Json::array({with(proposals({1})[0], "sequence", 0)});
    struct Row {
        const char* name;
        Json json;
        const char* expected;
    };
    // Rows that vary appliedThrough or reviews also set an outbox, since without one
    // appliedThrough must be 0 and reviews empty. The settings and formats rows also set a hold of
    // -1, showing that a nested reader's error arrives before check() runs.
    const std::vector<Row> rows = {
        {"first pull", first(), "ok"},
        {"twelfth key", with(first(), "extra", 1), "invalid"},
        {"no person settings", missingSettings, "invalid"},
        {"other version", with(first(), "version", "kavri.recording-pull.v2"), "invalid"},
        {"version a number", with(first(), "version", 1), "invalid"},
        {"device name a number", with(first(), "deviceName", 1), "invalid"},
        {"device name blank", with(first(), "deviceName", " Phone"), "invalid"},
        {"applied 3.0", with(with(first(), "outboxId", outbox), "appliedThrough", 3.0), "ok"},
        {"applied 3.5", with(with(first(), "outboxId", outbox), "appliedThrough", 3.5), "invalid"},
        {"applied true", with(with(first(), "outboxId", outbox), "appliedThrough", true),
         "invalid"},
        {"applied text", with(with(first(), "outboxId", outbox), "appliedThrough", "3"), "invalid"},
        {"no outbox, applied 1", with(first(), "appliedThrough", 1), "invalid"},
        {"no outbox, review", with(first(), "reviews", {1}), "invalid"},
        {"outbox, applied 0, review 1", with(with(first(), "outboxId", outbox), "reviews", {1}),
         "invalid"},
        {"reviews 5 and 1",
         with(with(with(first(), "outboxId", outbox), "appliedThrough", 5), "reviews", {5, 1}),
         "ok"},
        {"review twice",
         with(with(with(first(), "outboxId", outbox), "appliedThrough", 5), "reviews", {1, 1}),
         "invalid"},
        {"review 0",
         with(with(with(first(), "outboxId", outbox), "appliedThrough", 5), "reviews", {0}),
         "invalid"},
        {"review past applied",
         with(with(with(first(), "outboxId", outbox), "appliedThrough", 5), "reviews", {6}),
         "invalid"},
        {"review a fraction",
         with(with(with(first(), "outboxId", outbox), "appliedThrough", 5), "reviews", {1.5}),
         "invalid"},
        {"256 reviews",
         with(with(with(first(), "outboxId", outbox), "appliedThrough", 300), "reviews",
              count(256)),
         "ok"},
        {"257 reviews",
         with(with(with(first(), "outboxId", outbox), "appliedThrough", 300), "reviews",
              count(257)),
         "invalid"},
        {"outbox 31 digits", with(first(), "outboxId", "fedcba9876543210fedcba987654321"),
         "invalid"},
        {"outbox capitals", with(first(), "outboxId", "FEDCBA9876543210fedcba9876543210"),
         "invalid"},
        {"no list, a proposal", with(first(), "proposals", proposals({1})), "invalid"},
        {"64 proposals",
         with(with(first(), "proposalListId", list), "proposals", proposals(count(64))), "ok"},
        {"65 proposals",
         with(with(first(), "proposalListId", list), "proposals", proposals(count(65))), "invalid"},
        {"proposals 3 7 9",
         with(with(first(), "proposalListId", list), "proposals", proposals({3, 7, 9})), "ok"},
        {"proposals 3 3",
         with(with(first(), "proposalListId", list), "proposals", proposals({3, 3})), "invalid"},
        {"proposals 7 3",
         with(with(first(), "proposalListId", list), "proposals", proposals({7, 3})), "invalid"},
        {"hold 25000", with(first(), "holdMilliseconds", 25'000), "ok"},
        {"hold -1", with(first(), "holdMilliseconds", -1), "invalid"},
        {"hold 25001", with(first(), "holdMilliseconds", 25'001), "invalid"},
        {"open router an array", with(first(), "openRouter", Json::array()), "invalid"},
        {"output formats an array", with(first(), "outputFormats", Json::array()), "invalid"},
        {"reviews an object", with(first(), "reviews", Json::object()), "invalid"},
        {"a bad proposal wins over a bound", badProposalAndBound, "invalid"},
        {"open router models error passes",
         with(full(), "openRouter", with(full()["openRouter"], "models", Json::object())),
         "rules: the OpenRouter models do not name exactly the three stages"},
        {"settings error passes, before a bound",
         with(with(first(), "holdMilliseconds", -1), "personSettings", Json::array()),
         "settings: notARecord"},
        {"settings null", with(first(), "personSettings", nullptr), "settings: notARecord"},
        {"settings not admitted",
         with(
             first(), "personSettings",
             Json::object({{"clock-format-v1",
                            {{"value", "eleven"}, {"changedAtUtc", "2025-03-01T10:00:00.000Z"}}}})),
         "settings: notAdmitted (key \"clock-format-v1\")"},
        {"formats error passes",
         with(with(first(), "holdMilliseconds", -1), "outputFormats", Json::object()), "rules: "},
    };
    for (const auto& row : rows) {
        const std::string got = outcome(row.json);
        // The formats reader's sentence is not fixed here, so "rules: " rows match by prefix only.
        if (std::string(row.expected) == "rules: ")
            EXPECT_EQ(got.rfind("rules: ", 0), 0u) << row.name << ": " << got;
        else
            EXPECT_EQ(got, row.expected) << row.name;
    }
}

}  // namespace
}  // namespace kavri::privatebetarecordingpulltest
