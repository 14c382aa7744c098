/*
 * Checks the problem report part against its rules. Texts are cut to their characters and tidied
 * to one line, and lists and maps are trimmed to their maxima. The log is walked from its newest
 * line under a count and a byte budget, and one identifier-number table is shared by the app name
 * and the log. Also covered are facts of the wrong type, the two-flag constructor and the version
 * text read from a bundle-style map. Every case builds its part through part() against one
 * manifest taken from the answer vectors.
 */
#include "backend/recordings/PrivateBetaProblemReportPart.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/recordings/RecordingTestFixtures.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri::privatebetaproblemreportparttest {
namespace {

using Part = PrivateBetaProblemReportPart;
using Lines = std::vector<std::string>;

const PrivateBetaAnalysisManifest& manifest() {
    // Loaded once and shared by every test; the date is dereferenced without a check, so its text
    // must parse.
    static const PrivateBetaAnalysisManifest loaded(
        Json::parse(
            testing::testDataJson("recordings/answer-vectors.json")["problemManifest"].dump()),
        *PrivateBetaOperationUTC::date("2025-03-01T11:00:00.000Z"));
    return loaded;
}

// Only platform is set, so os and deviceClass read as empty; log and crashes become JSON lists of
// texts.
Json factsWithLog(const Lines& log, const Lines& crashes = {}) {
    Json facts = Json::object();
    facts["platform"] = "linux x86_64";
    facts["log"] = log;
    facts["crashes"] = crashes;
    return facts;
}

Part part(const Json& facts, const std::string& app = "Kavri", const Lines& backends = {},
          const std::map<std::string, std::string>& states = {}) {
    return Part(manifest(), app, "1.0", facts, backends, states, std::chrono::system_clock::now());
}

// A line that no redaction pattern touches, of the given length in bytes.
std::string plainLine(std::size_t bytes) {
    std::string line;
    while (line.size() < bytes) line += "ab ";
    line.resize(bytes);
    // The text is ASCII, so its bytes and characters count alike, which lets one length test both
    // the character cut and the byte budget; a final space becomes 'c' so the line never ends in
    // one.
    if (line.back() == ' ') line.back() = 'c';
    return line;
}

TEST(PrivateBetaProblemReportPartTest, TextsAreCutToTheirCharacters) {
    std::string longName;
    for (int i = 0; i < 60; ++i) longName += "word ";  // 300 characters
    const Part cut = part(factsWithLog({plainLine(600)}), longName);
    // The app name is a fact, cut to maximumFactCharacters (256) with no mark added.
    EXPECT_EQ(cut.app(), longName.substr(0, 256));
    ASSERT_EQ(cut.logLines().size(), 1u);
    // The 600-character log line is expected to keep 500 characters and gain a horizontal
    // ellipsis.
    EXPECT_EQ(cut.logLines()[0], plainLine(600).substr(0, 500) + "\u2026");
    EXPECT_EQ(cut.platform(), "linux x86_64");
    EXPECT_EQ(cut.os(), "");  // missing
}

TEST(PrivateBetaProblemReportPartTest, OneLineReplacesControlsButTheTab) {
    EXPECT_EQ(Part::oneLine("a\r\nb"), "a  b");
    EXPECT_EQ(Part::oneLine("a\tb"), "a\tb");
    EXPECT_EQ(Part::oneLine("\n"), " ");
    // NUL and DEL become spaces; the multi-byte scalars after them are left as they are.
    EXPECT_EQ(Part::oneLine(std::string("\0\x7f\xc3\xa6\xc2\x85", 6)), "  \xc3\xa6\xc2\x85");
    const Part tidied = part(factsWithLog({"x\r\ny", "p\tq"}));
    EXPECT_EQ(tidied.logLines(), (Lines{"x  y", "p\tq"}));
}

TEST(PrivateBetaProblemReportPartTest, ListsAndMapsKeepTheirShare) {
    Lines backends, crashes;
    for (int i = 0; i < 17; ++i) backends.push_back("backend " + std::string(1, 'a' + i));
    for (int i = 0; i < 70; ++i) crashes.push_back("crash " + std::to_string(i));
    std::map<std::string, std::string> states;
    for (int i = 0; i < 40; ++i)
        states["state" + std::string(1, static_cast<char>('A' + i))] = "on";
    const Part kept = part(factsWithLog({}, crashes), "Kavri", backends, states);
    EXPECT_EQ(kept.backends(), Lines(backends.begin(), backends.begin() + 16));
    // Crashes keep the newest 64: of 70, entries 6 to 69.
    EXPECT_EQ(kept.crashes(), Lines(crashes.begin() + 6, crashes.end()));
    // Of the keys stateA to stateh, the 32 from stateA to state` stay and statea to stateh go.
    ASSERT_EQ(kept.states().size(), 32u);
    EXPECT_EQ(kept.states().begin()->first, "stateA");
    EXPECT_EQ(kept.states().rbegin()->first, "state`");  // 'A' + 31
}

TEST(PrivateBetaProblemReportPartTest, StatesSortByCanonicalFormAndKeepTheFirstOfACollision) {
    std::map<std::string, std::string> states;
    // The 31 keys a10 to a40 take the first 31 places, leaving one place for f or the decomposed
    // e.
    for (int i = 0; i < 31; ++i) states["a" + std::to_string(10 + i)] = "x";
    states["f"] = "kept";
    states["e\xCC\x81"] = "dropped";  // NFC "é" sorts after "f", though its bytes sort before
    const Part sorted = part(factsWithLog({}), "Kavri", {}, states);
    EXPECT_EQ(sorted.states().size(), 32u);
    EXPECT_EQ(sorted.states().count("f"), 1u);
    // A cut in byte order would have kept the decomposed key and dropped f.
    EXPECT_EQ(sorted.states().count("e\xCC\x81"), 0u);

    const Part collided = part(factsWithLog({}), "Kavri", {},
                               {{"a@example.com mail", "first"}, {"b@example.com mail", "second"}});
    // Both e-mail addresses redact to the same key; the first in order keeps its value.
    EXPECT_EQ(collided.states(), (std::map<std::string, std::string>{{"<email> mail", "first"}}));
}

TEST(PrivateBetaProblemReportPartTest, LogWalkKeepsTheNewestLinesWithinTheCount) {
    Lines many;
    for (int i = 0; i < 25'000; ++i) many.push_back("line " + std::to_string(i));
    const Part counted = part(factsWithLog(many));
    ASSERT_EQ(counted.logLines().size(), 20'000u);
    EXPECT_EQ(counted.logLines().front(), "line 5000");
    EXPECT_EQ(counted.logLines().back(), "line 24999");
}

TEST(PrivateBetaProblemReportPartTest, LogWalkKeepsTheNewestLinesWithinTheBudget) {
    // Each 97-byte line costs 100 bytes with its overhead, and 786,432 / 100 leaves 7,864 whole
    // lines.
    const Part budgeted = part(factsWithLog(Lines(10'000, plainLine(97))));
    EXPECT_EQ(budgeted.logLines().size(), 7'864u);  // 7,864 x 100 = 786,400 bytes
}

TEST(PrivateBetaProblemReportPartTest, LogWalkStopsAtTheFirstLineThatDoesNotFit) {
    // 32 bytes remain after the 7,864 lines: a line of 40 bytes stops the walk, and the older
    // line that would fit stays out.
    Lines stopped = {"old", plainLine(40)};
    for (int i = 0; i < 7'864; ++i) stopped.push_back(plainLine(97));
    const Part walked = part(factsWithLog(stopped));
    EXPECT_EQ(walked.logLines().size(), 7'864u);
    // The oldest kept line is a 97-byte one, so neither the 40-byte line nor "old" got in.
    EXPECT_EQ(walked.logLines().front(), plainLine(97));
}

TEST(PrivateBetaProblemReportPartTest, IdentifierNumbersAreSharedNewestLineFirst) {
    const std::string a = "0123456789abcdef0123456789abcdef",
                      b = "00112233445566778899aabbccddeeff",
                      c = "fedcba9876543210fedcba9876543210";
    // The app is numbered before the log, and the log from its newest line back: a gets #1 in the
    // app, b #2 and c #3.
    const Part numbered = part(factsWithLog({"old " + c, "new " + b + " and " + a}), "Kavri " + a);
    EXPECT_EQ(numbered.app(), "Kavri #1");
    EXPECT_EQ(numbered.logLines(), (Lines{"old #3", "new #2 and #1"}));
}

TEST(PrivateBetaProblemReportPartTest, FactsOfAnotherTypeReadAsEmpty) {
    Json facts =
        Json::object({{"platform", 7}, {"log", "one line"}, {"crashes", Json::array({"a", 1})}});
    const Part empty = part(facts);
    EXPECT_EQ(empty.platform(), "");
    EXPECT_TRUE(empty.logLines().empty());
    EXPECT_TRUE(empty.crashes().empty());
    EXPECT_TRUE(part(Json::array()).logLines().empty());
}

TEST(PrivateBetaProblemReportPartTest, ConvenienceFormStatesAndBackends) {
    const Part convenient(manifest(), "Kavri", "1.0", Json::object(), false, true,
                          std::chrono::system_clock::now());
    EXPECT_EQ(convenient.states(),
              (std::map<std::string, std::string>{
                  {"jobs", "busy"}, {"link", "connected"}, {"recording", "idle"}}));
    EXPECT_EQ(convenient.backends(), (Lines{"problem_report_missing_phone"}));
    EXPECT_EQ(convenient.answerFields().size(), 9u);
}

TEST(PrivateBetaProblemReportPartTest, OwnVersion) {
    // The build number is added only when it is a non-empty text; an empty or missing short
    // version gives "-".
    const std::pair<Json, const char*> rows[] = {
        {Json::object({{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "34"}}),
         "1.2 (34)"},
        {Json::object({{"CFBundleShortVersionString", "1.2"}}), "1.2"},
        {Json::object({{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", ""}}), "1.2"},
        {Json::object({{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", 34}}), "1.2"},
        {Json::object({{"CFBundleShortVersionString", ""}, {"CFBundleVersion", "34"}}), "-"},
        {Json::object({{"CFBundleVersion", "34"}}), "-"},
    };
    for (const auto& [information, expected] : rows)
        EXPECT_EQ(Part::ownVersion(&information), expected) << information.dump();
    EXPECT_EQ(Part::ownVersion(nullptr), "-");
    const Json build = Part::buildInformation();
    // The build's own map gives a version that begins with the project version 0.1.0.
    EXPECT_EQ(Part::ownVersion(&build).rfind("0.1.0", 0), 0u);
}

}  // namespace
}  // namespace kavri::privatebetaproblemreportparttest
